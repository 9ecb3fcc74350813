/*
 * Works between two downloads of a cycle, going from cheap checks to costly ones: the clock first,
 * then whether the refresh goes through NickelDBus, then the import, and the toast last. Until
 * beforeTransfer has set the clock going, betweenBooks returns at once. The outcome of each import
 * and toast goes back into the pacing, which sets when the next is due.
 */
#include "progress.h"

#include <optional>
#include <string>

#include "batch.h"
#include "error.h"
#include "nickeldbus.h"
#include "refresh.h"
#include "toasts.h"

ProgressClock progressClock = std::chrono::steady_clock::now;

void ProgressPacing::imported(Time now, Import outcome)
{
    switch (outcome) {
    case Import::done:
        nextImport_ = now + importEvery;
        break;
    case Import::reading:
        nextImport_ = now + lookAgain;
        break;
    case Import::failed:
        // The cycle's end asks again, and falls back or reports as always.
        importsOff_ = true;
        break;
    }
}

void CycleProgress::beforeTransfer()
{
    if (!pacing_)
        pacing_.emplace(progressClock());
}

void CycleProgress::betweenBooks(Batch &batch, int placedBefore)
{
    // An empty throughBus_ does not equal false, so a question not yet asked passes here; only a
    // known "no" stops.
    if (!pacing_ || throughBus_ == false)
        return;
    ProgressPacing::Time now = progressClock();
    bool importNow = pacing_->importDue(now);
    if (!importNow && !pacing_->toastDue(now, placedBefore + batch.arrived(), total_))
        return;
    if (!throughBus_)
        throughBus_ = refreshesThroughBus();
    if (!*throughBus_)
        return;

    bool reading = false;
    bool lookedAtView = false;
    if (importNow) {
        batch.complete();
        // Nothing new since the last import: due as soon as a book lands.
        if (owedRefresh() == Owed::refresh) {
            Refreshed done = importBooksSoFar();
            lookedAtView = true;
            reading = done == Refreshed::deferred;
            // The rescan can take long, so the next intervals count from its end.
            now = progressClock();
            pacing_->imported(now, done == Refreshed::yes ? ProgressPacing::Import::done
                                   : reading              ? ProgressPacing::Import::reading
                                                          : ProgressPacing::Import::failed);
            if (done == Refreshed::yes)
                note("Imported the books so far into the library: %d of %d", placedBefore + batch.arrived(), total_);
        }
    }
    int arrived = placedBefore + batch.arrived();
    // Asked again because a due import also leads here: with 12 of 12 arrived, no toast follows.
    if (!pacing_->toastDue(now, arrived, total_))
        return;
    // A toast over the open book would disturb the reading it waits for.
    if (!lookedAtView) {
        // An unanswered view counts as no open book.
        std::optional<std::string> view = ndbCurrentView();
        reading = view && *view == ndbReadingView;
    }
    if (reading) {
        pacing_->toastPutOff(now);
        return;
    }
    Toast toast = progressToast(arrived, total_);
    ndbToast(3000, toast.main, toast.sub);
    pacing_->toasted(now, arrived);
}
