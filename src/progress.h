// What a long cycle shows while its books arrive, through NickelDBus only:
// the books so far imported at most every five minutes, so the first ones
// can be read long before the last arrives, and a progress toast at most
// once a minute. Without NickelDBus nothing: the USB connection's dialog
// would take the storage from the downloads, and is shown once, at the end.
#pragma once

#include <chrono>
#include <optional>

class Batch;

// The clock of the pacing; tests set their own.
using ProgressClock = std::chrono::steady_clock::time_point (*)();
extern ProgressClock progressClock;

// The rules, on the times given: when the books so far are imported and
// when progress is shown. Both count from `start`, the cycle's first
// transfer, so a cycle of a few books shows and imports nothing early.
class ProgressPacing {
public:
    using Time = std::chrono::steady_clock::time_point;
    static constexpr auto importEvery = std::chrono::minutes(5);
    static constexpr auto toastEvery = std::chrono::minutes(1);
    // An import put off for the open book is looked at again this soon, as
    // the sleep between cycles looks.
    static constexpr auto lookAgain = std::chrono::seconds(5);

    explicit ProgressPacing(Time start) : nextImport_(start + importEvery), nextToast_(start + toastEvery) {}

    // importEvery after the start or the last import, lookAgain after one
    // put off for the reader; never again in the cycle after a failed one.
    bool importDue(Time now) const { return !importsOff_ && now >= nextImport_; }
    enum class Import { done, reading, failed };
    void imported(Time now, Import outcome);

    // toastEvery after the start or the last toast, once more books arrived
    // than that one showed, and not for the last of them (the refresh's own
    // toast comes then).
    bool toastDue(Time now, int arrived, int total) const
    {
        return now >= nextToast_ && arrived > shown_ && arrived < total;
    }
    // Shown with `arrived`, or (putOff) left out while a book is open.
    void toasted(Time now, int arrived)
    {
        nextToast_ = now + toastEvery;
        shown_ = arrived;
    }
    void toastPutOff(Time now) { nextToast_ = now + toastEvery; }

private:
    Time nextImport_;
    Time nextToast_;
    int shown_ = 0;
    bool importsOff_ = false;
};

// One cycle's progress, driven by the download loop's hooks. Asks
// NickelDBus nothing (no child) before the first import or toast is due,
// and then once whether the cycle's refresh goes through it.
class CycleProgress {
public:
    // The books the cycle set out to fetch.
    void setTotal(int books) { total_ = books; }
    // Before each transfer: the first one starts the clock.
    void beforeTransfer();
    // After each book's try: `batch` is the batch it went to, `placedBefore`
    // the books earlier batches of the cycle placed. When an import is due,
    // the batch is completed first (its books durable, in place and
    // recorded, as at any batch's end; a report of it ends the cycle as
    // there), then the books so far imported (importBooksSoFar).
    void betweenBooks(Batch &batch, int placedBefore);

private:
    std::optional<ProgressPacing> pacing_;
    std::optional<bool> throughBus_;
    int total_ = 0;
};
