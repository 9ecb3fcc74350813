/*
 * Keeps a journal of unfinished downloads, so that a cut transfer can go on from the bytes it
 * already has. One set of records in memory is the truth: a change is made there first, then
 * appended to the state file, or the file is written afresh from the records. loadPartials comes
 * first and settles what survived the last run. beginPartial must then record a book before
 * partialRestarted or partialCut, which do nothing for a book without a record. Two flags remember
 * what still has to reach the disk, for flushPartials or the next durable append.
 */
#include "partials.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "error.h"
#include "files.h"
#include "handles.h"
#include "uuids.h"

// Linux draws this id anew at each boot, so an equal id in the state file means that the page
// cache was not lost in between.
const char *bootIdFile = "/proc/sys/kernel/random/boot_id";

namespace {

// parsePartials refuses a file whose first line differs from this, and loadPartials then starts
// with no records.
constexpr const char *header = "tomewick partials 1";

// Holds at most one record per book and one per path; parsePartials and beginPartial both drop the
// older ones that clash.
PartialsState state;
std::string thisBoot;
// Zero means that there is no file to append to, so append() writes it whole. The header and the
// boot line are not counted.
size_t lines = 0;             // record lines in the file: appended ones make it grow
bool unflushed = false;       // written to since its last flush
bool folderUnsynced = false;  // replaced since its folder's last flush
bool toldFailure = false;     // a failed write was reported, none has worked since

// The id without its line end, or "" when it cannot be read. Empty never counts as the same boot,
// so loadPartials then trusts flushed bytes alone.
std::string readBoot()
{
    Fd fd(open(bootIdFile, O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd || !readAll(fd.get(), text))
        return "";
    // The id becomes a field of the boot line, which a tab or a line end would break.
    text.erase(std::find_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\t'; }), text.end());
    return text;
}

// The pointer goes into the vector: a push_back or erase on the records makes it invalid.
PartialRecord *recordOf(const UuidBytes &key)
{
    for (PartialRecord &record : state.records) {
        if (record.uuid == key)
            return &record;
    }
    return nullptr;
}

// A text that a field can hold: no tab, no line end.
bool fieldSafe(const std::string &text) { return text.find_first_of("\t\r\n") == std::string::npos; }

// Only what the daemon itself names so: a hidden ".part" file below the
// books folder. A record that says otherwise is not acted on.
bool temporaryName(const std::string &path)
{
    std::string top(config.booksdir != nullptr ? config.booksdir : "");
    trimTrailingSlashes(top);
    // The slash is part of the comparison, so that with "/mnt/books" a path in "/mnt/books2" does
    // not pass. "/../" could lead out of the folder again.
    if (top.empty() || path.compare(0, top.size() + 1, top + "/") != 0 || path.find("/../") != std::string::npos)
        return false;
    size_t slash = path.rfind('/');
    std::string name = path.substr(slash + 1);
    // More than 6 characters means at least one between the dot and the suffix: ".a.part" has 7
    // and passes, "..part" has 6 and does not.
    return name.size() > 6 && name[0] == '.' && name.compare(name.size() - 5, 5, ".part") == 0;
}

// True when `path` is a regular file (not followed if a link); its size in *size.
bool regularFile(const std::string &path, uint64_t *size)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

// A failed write is said once until one works again.
bool written(bool ok)
{
    // Reads errno, so it has to be called straight after the step that failed.
    if (!ok && !toldFailure)
        warn(failureOf(errno), "Error writing %s: %s; a cut download starts again from its first byte",
             partialsPath().c_str(), strerror(errno));
    toldFailure = !ok;
    errno = 0;
    return ok;
}

std::string recordLine(const PartialRecord &record)
{
    char uuid[37];
    // The largest 64-bit number has 20 digits, so it fits with its end mark.
    char flushed[24];
    uuid_unparse_lower(record.uuid.data(), uuid);
    snprintf(flushed, sizeof flushed, "%" PRIu64, record.flushed);
    return std::string("part\t") + uuid + "\t" + flushed + "\t" + record.etag + "\t" + record.path + "\n";
}

std::string goneLine(const UuidBytes &uuid)
{
    char text[37];
    uuid_unparse_lower(uuid.data(), text);
    return std::string("gone\t") + text + "\n";
}

// The file written afresh from the records, replaced whole (none left: no
// file).
bool rewrite()
{
    std::string path = partialsPath();
    // Whatever was appended to the old file no longer matters, since the file is replaced or
    // removed.
    unflushed = false;
    if (state.records.empty()) {
        lines = 0;
        return written(unlink(path.c_str()) == 0 || errno == ENOENT);
    }
    // The new file claims this boot for its records, which is why loadPartials cuts the
    // temporaries before it calls this.
    state.boot = thisBoot;
    if (replaceAtomically(path.c_str(), formatPartials(state), 0644) != WriteFailure::none)
        return written(false);
    // Set after a successful replacement. When the one at start-up fails, the count stays 0 and
    // the next append tries the whole file again.
    lines = state.records.size();
    unflushed = folderUnsynced = true;
    return written(true);
}

// `text` (whole lines) appended: one write per change, whatever the count
// of records; `durable` when the lines claim flushed bytes or stop claiming
// them. The file is written afresh once the lines outnumber the records.
bool append(const std::string &text, size_t count, bool durable)
{
    // The records must already hold the change, because a rewrite ignores `text`. With 3 records
    // the limit is 2 * 3 + 32 = 38 lines: the 38th is still appended, a 39th causes a rewrite. So
    // the file stays in proportion to its records, and rewrites stay rare.
    if (lines == 0 || lines + count > 2 * state.records.size() + 32) {
        if (!rewrite())
            return false;
        // rewrite() leaves its flush for later, which a durable change cannot wait for.
        if (durable)
            flushPartials();
        return true;
    }
    std::string path = partialsPath();
    Fd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd || !writeAll(fd.get(), text.data(), text.size()) || (durable && fdatasync(fd.get()) != 0) || !fd.close())
        return written(false);
    lines += count;
    // A flush covers the whole file, so a durable append also settles the lines appended before
    // it.
    unflushed = !durable;
    // After a replacement the folder may still lead to the old file on disk; a power cut would
    // then lose the line just flushed.
    if (durable && folderUnsynced) {
        syncFolderOf(path.c_str());
        folderUnsynced = false;
    }
    return written(true);
}

// Removes the temporary at `path` when it is one the daemon may touch.
bool removeTemporary(const std::string &path)
{
    // The size is not used; the call is there to refuse anything but a regular file.
    uint64_t size = 0;
    if (!temporaryName(path) || !regularFile(path, &size))
        return false;
    bool removed = unlink(path.c_str()) == 0;
    errno = 0;
    return removed;
}

bool number(const std::string &text, uint64_t *value)
{
    // Nineteen digits are at most 9999999999999999999, below the 64-bit limit of
    // 18446744073709551615, so the conversion cannot overflow.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = strtoull(text.c_str(), nullptr, 10);
    return true;
}

}  // namespace

std::string partialsPath() { return std::string(config.downloadedbooksfile) + ".partial"; }

PartialsState &partialsState() { return state; }

void resetPartials()
{
    state = PartialsState{};
    thisBoot.clear();
    lines = 0;
    unflushed = folderUnsynced = false;
    toldFailure = false;
}

std::string formatPartials(const PartialsState &partials)
{
    std::string text = std::string(header) + "\nboot\t" + partials.boot + "\n";
    for (const PartialRecord &record : partials.records)
        text += recordLine(record);
    return text;
}

bool parsePartials(const std::string &text, PartialsState &partials, std::string &why)
{
    // Filled apart from `partials`, which stays untouched when the text is refused.
    PartialsState read;
    size_t from = 0;
    int lineNumber = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        // A record a power cut tore while it was appended was never claimed.
        if (end == std::string::npos && lineNumber >= 2)
            break;
        // The first two lines come from a whole replacement, not from an append, so a cut there is
        // damage.
        if (end == std::string::npos)
            return why = "its last line is cut off", false;
        std::string line = text.substr(from, end - from);
        from = end + 1;
        lineNumber++;
        auto bad = [&](const char *what) {
            why = "line " + std::to_string(lineNumber) + ": " + what;
            return false;
        };
        if (lineNumber == 1) {
            if (line != header)
                return bad("not a state file of this version");
            continue;
        }
        if (lineNumber == 2) {
            if (line.compare(0, 5, "boot\t") != 0)
                return bad("no boot line");
            read.boot = line.substr(5);
            continue;
        }
        // A later line of a book replaces its earlier one; "gone" ends it.
        UuidBytes gone;
        if (line.compare(0, 5, "gone\t") == 0) {
            // 41 is "gone" and its tab, 5 characters, plus the 36 of a UUID. A UUID without a
            // record is accepted and ends nothing.
            if (line.size() != 41 || uuid_parse(line.c_str() + 5, gone.data()) != 0)
                return bad("a gone line that is not well-formed");
            read.records.erase(std::remove_if(read.records.begin(), read.records.end(),
                                              [&](const PartialRecord &r) { return r.uuid == gone; }),
                               read.records.end());
            continue;
        }
        // part, uuid, flushed, etag, then the path (which may hold a tab).
        std::vector<std::string> f;
        size_t at = 0;
        while (f.size() < 4) {
            size_t tab = line.find('\t', at);
            if (tab == std::string::npos)
                return bad("a record that is not well-formed");
            f.push_back(line.substr(at, tab - at));
            at = tab + 1;
        }
        PartialRecord record;
        record.path = line.substr(at);
        if (f[0] != "part" || f[1].size() != 36 || uuid_parse(f[1].c_str(), record.uuid.data()) != 0 ||
            !number(f[2], &record.flushed) || record.path.empty() || record.path[0] != '/')
            return bad("a record that is not well-formed");
        record.etag = f[3];
        // Matching on the path too lets a book take over another's temporary name without leaving
        // two records for one file.
        read.records.erase(
            std::remove_if(read.records.begin(), read.records.end(),
                           [&](const PartialRecord &r) { return r.uuid == record.uuid || r.path == record.path; }),
            read.records.end());
        read.records.push_back(std::move(record));
    }
    // A file with just its header and boot line is valid and holds no records.
    if (lineNumber < 2)
        return why = lineNumber == 0 ? "it is empty" : "it has no boot line", false;
    partials = std::move(read);
    return true;
}

void loadPartials(bool (*onStorage)(const char *folder))
{
    resetPartials();
    thisBoot = readBoot();
    std::string path = partialsPath();
    removeReplacementLeftover(path.c_str());
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    std::string why;
    // No file is the usual case when nothing was left unfinished, so it is not reported.
    if (!fd) {
        errno = 0;
        return;
    }
    if (!readAll(fd.get(), text)) {
        why = strerror(errno);
        errno = 0;
    }
    if (!why.empty() || !parsePartials(text, state, why)) {
        // The line count is still 0 here, so the next change replaces the damaged file instead of
        // appending to it.
        state = PartialsState{};
        note("Error: %s is damaged (%s); the temporaries it named stay where they are", path.c_str(), why.c_str());
        return;
    }

    // Bytes written in this boot are in the file, whatever killed the run;
    // after a reboot only those flushed before their record said so are.
    bool sameBoot = !thisBoot.empty() && state.boot == thisBoot;
    std::vector<PartialRecord> kept;
    for (PartialRecord &record : state.records) {
        std::string folder = folderOf(record.path.c_str());
        if (onStorage != nullptr && !onStorage(folder.c_str())) {
            kept.push_back(std::move(record));
            continue;
        }
        uint64_t size = 0;
        if (!temporaryName(record.path) || !regularFile(record.path, &size))
            continue;
        // Without an ETag no transfer goes on from the file, so its length does not matter.
        if (!sameBoot && !record.etag.empty()) {
            // With 4096 bytes flushed, a file of 9000 is cut to 4096, while one of 3000 counts as
            // 3000 and needs no cut.
            uint64_t trusted = std::min(size, record.flushed);
            bool cut = size <= trusted;
            if (!cut) {
                Fd file(open(record.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
                cut = file && ftruncate(file.get(), static_cast<off_t>(trusted)) == 0;
            }
            // The record itself stays, so the temporary remains known and can be removed later;
            // the next transfer just starts from byte 0.
            if (trusted == 0 || !cut)
                record.etag.clear();
            record.flushed = trusted;
        }
        kept.push_back(std::move(record));
    }
    errno = 0;
    state.records = std::move(kept);
    // Written afresh for this boot: its own lines are appended to that.
    rewrite();
}

Resumable beginPartial(const uuid_t uuid, const std::string &temporary)
{
    UuidBytes key = uuidBytesOf(uuid);
    std::string text;
    size_t count = 0;
    auto other = [&](const PartialRecord &record) {
        // The same book under another path has been renamed; another book at the same path is
        // about to lose its file to this one. Just the first case leaves a file to remove.
        bool drop = record.uuid == key ? record.path != temporary : record.path == temporary;
        if (drop) {
            if (record.uuid == key)
                removeTemporary(record.path);
            // The "gone" lines come before the new "part" line: read back in the other order, they
            // would end the record just made.
            text += goneLine(record.uuid);
            count++;
        }
        return drop;
    };
    state.records.erase(std::remove_if(state.records.begin(), state.records.end(), other), state.records.end());

    Resumable resumable;
    // Looked up after the erase, which moves the records.
    PartialRecord *record = recordOf(key);
    // A field that could not be read back is no record at all.
    if (record == nullptr && fieldSafe(temporary)) {
        state.records.push_back({key, 0, "", temporary});
        text += recordLine(state.records.back());
        count++;
    } else if (record != nullptr && !record->etag.empty()) {
        // The size on disk counts, not the flushed count: within one boot all written bytes are
        // there, and after a reboot loadPartials has already cut the file.
        uint64_t size = 0;
        if (regularFile(temporary, &size) && size > 0)
            resumable = {size, record->etag};
    }
    // Not flushed, because the lines claim no flushed bytes. When nothing changed, nothing is
    // written.
    if (count != 0)
        append(text, count, false);
    return resumable;
}

void partialRestarted(const uuid_t uuid, const std::string &etag) noexcept
{
    PartialRecord *record = recordOf(uuidBytesOf(uuid));
    if (record == nullptr)
        return;
    // An ETag that would break the line is dropped, and with it the chance to go on from these
    // bytes.
    std::string tag = fieldSafe(etag) ? etag : "";
    bool wasFlushed = record->flushed != 0;
    // The record on file already says this, so a write would add nothing.
    if (!wasFlushed && record->etag == tag)
        return;
    record->flushed = 0;
    record->etag = tag;
    // The old claim must be off the disk before new bytes arrive. If the file said 4096 bytes of
    // one answer, a power cut could otherwise pair that ETag with bytes of the next. When the
    // write fails, clearing the ETag makes partialCut and keptBytes refuse the bytes.
    if (!append(recordLine(*record), 1, wasFlushed))
        record->etag.clear();
}

bool partialCut(const uuid_t uuid, uint64_t size)
{
    PartialRecord *record = recordOf(uuidBytesOf(uuid));
    if (record == nullptr || record->etag.empty() || size == 0)
        return false;
    // The caller has flushed these bytes already; a claim on disk before its bytes would be
    // believed after a power cut.
    record->flushed = size;
    return append(recordLine(*record), 1, true);
}

void forgetPartials(const std::vector<UuidBytes> &uuids)
{
    std::string text;
    size_t count = 0;
    state.records.erase(std::remove_if(state.records.begin(), state.records.end(),
                                       [&](const PartialRecord &record) {
                                           bool gone = std::find(uuids.begin(), uuids.end(), record.uuid) !=
                                                       uuids.end();
                                           if (gone) {
                                               text += goneLine(record.uuid);
                                               count++;
                                           }
                                           return gone;
                                       }),
                        state.records.end());
    // With no record left, rewrite() removes the file. Otherwise the lines go unflushed: should a
    // power cut bring a record back, loadPartials drops it when its temporary is not found.
    if (count != 0 && state.records.empty())
        rewrite();
    else if (count != 0)
        append(text, count, false);
}

void forgetPartial(const uuid_t uuid) { forgetPartials({uuidBytesOf(uuid)}); }

uint64_t keptBytes(const uuid_t uuid)
{
    const PartialRecord *record = recordOf(uuidBytesOf(uuid));
    uint64_t size = 0;
    if (record == nullptr || record->etag.empty() || !regularFile(record->path, &size))
        return 0;
    return size;
}

void flushPartials()
{
    std::string path = partialsPath();
    if (unflushed) {
        Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        // The flush works on the file, whichever descriptor wrote to it. A failure leaves the flag
        // set, so the next call tries again.
        unflushed = !fd || fdatasync(fd.get()) != 0;
    }
    if (folderUnsynced) {
        syncFolderOf(path.c_str());
        folderUnsynced = false;
    }
    errno = 0;
}

int removeUnwantedPartials(const Book *books, int count, const WalkEnd &end, bool (*onStorage)(const char *folder))
{
    // In a walk that was cut short, a book not yet reached would look like one that left the
    // catalogue.
    if (!walkIsComplete(end) || state.records.empty())
        return 0;
    int removed = 0;
    size_t before = state.records.size();
    // True means that the record goes; the file is removed only after the checks below have
    // passed.
    auto unwanted = [&](const PartialRecord &record) {
        const Book *listed = nullptr;
        for (int i = 0; i < count && listed == nullptr; i++) {
            if (memcmp(books[i].uuid, record.uuid.data(), record.uuid.size()) == 0)
                listed = &books[i];
        }
        // A record of what the daemon never names so is no record.
        if (!temporaryName(record.path))
            return true;
        // A storage that went tells nothing of what is on it.
        std::string folder = folderOf(record.path.c_str());
        if (onStorage != nullptr && !onStorage(folder.c_str()))
            return false;
        uint64_t size = 0;
        if (!regularFile(record.path, &size))
            return true;
        // A book that is still listed and not on the reader keeps its bytes for the next transfer.
        if (listed != nullptr && !listed->onDevice && !uuidIsOnDevice(listed->uuid))
            return false;
        if (unlink(record.path.c_str()) == 0) {
            note("Removed %s: its book is no longer wanted", record.path.c_str());
            removed++;
        }
        errno = 0;
        return true;
    };
    state.records.erase(std::remove_if(state.records.begin(), state.records.end(), unwanted), state.records.end());
    // Records can only have gone, so an equal count means that nothing changed and no write is
    // needed.
    if (state.records.size() != before)
        rewrite();
    return removed;
}
