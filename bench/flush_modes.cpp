// Ways to make a stream of new files durable, compared on one file system:
// the cost per file of each, for books of one size in batches of one size.
//
//   flush_modes FOLDER COUNT SIZE MODE BATCH
//
// Each file goes to "<FOLDER>/a<i % 997>/.b<i>.epub.part", is renamed to
// "b<i>.epub" and recorded (16 bytes appended to FOLDER/records), as the
// daemon's books are. MODE:
//   each-book  fsync of the file, rename, fsync of its folder, record and
//              fsync, for every file (a new folder flushed in FOLDER)
//   fsync      per batch: fsync of each file, renames, fsync of each folder
//              once, records appended and flushed once
//   wait       per batch: sync_file_range WRITE after each file's writes,
//              then an fsync of each, renames, folders, records as above
//   syncfs     per batch: sync_file_range WRITE after each file, WAIT at the
//              end, one syncfs, renames, one syncfs, records as above
//   late       as syncfs, but every WRITE only at the end of the batch
//   bare       as syncfs without sync_file_range: the two syncfs alone
//   none       no flush at all
//   floor      no flush until one syncfs after the last file
// Run it on a fresh file system each time, e.g. an ext4 image on a loop
// device inside `unshare -m --propagation private`.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

void flushFolder(const std::string &folder)
{
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    fsync(fd);
    close(fd);
}

void flushFileSystem(const std::string &folder)
{
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    syncfs(fd);
    close(fd);
}

struct Pending {
    int fd;
    std::string temporary, path, folder;
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s FOLDER COUNT SIZE MODE BATCH\n", argv[0]);
        return 2;
    }
    std::string top = argv[1], mode = argv[4];
    int count = atoi(argv[2]), batchSize = atoi(argv[5]);
    size_t size = strtoul(argv[3], nullptr, 10);
    std::vector<char> bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<char>(rand());
    std::string records = top + "/records";
    bool flushes = mode != "none" && mode != "floor";

    std::vector<Pending> batch;
    std::set<std::string> made;
    auto record = [&](size_t n) {
        int fd = open(records.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        std::vector<char> entries(16 * n, 'x');
        if (write(fd, entries.data(), entries.size()) < 0)
            perror("write");
        if (flushes)
            fsync(fd);
        close(fd);
    };
    auto complete = [&] {
        bool batched = mode == "syncfs" || mode == "late" || mode == "bare";
        if (mode == "late") {
            for (Pending &p : batch)
                sync_file_range(p.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        }
        if (mode == "syncfs" || mode == "late") {
            for (Pending &p : batch)
                sync_file_range(p.fd, 0, 0,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        }
        if (batched) {
            flushFileSystem(top);
        } else if (flushes) {
            for (Pending &p : batch)
                fsync(p.fd);
        }
        std::set<std::string> folders;
        for (Pending &p : batch) {
            close(p.fd);
            rename(p.temporary.c_str(), p.path.c_str());
            folders.insert(p.folder);
        }
        if (batched) {
            flushFileSystem(top);
        } else if (flushes) {
            for (const std::string &folder : folders)
                flushFolder(folder);
            flushFolder(top);
        }
        record(batch.size());
        batch.clear();
    };

    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; i++) {
        std::string folder = top + "/a" + std::to_string(i % 997);
        if (made.insert(folder).second) {
            mkdir(folder.c_str(), 0755);
            if (mode == "each-book")
                flushFolder(top);
        }
        std::string name = "b" + std::to_string(i) + ".epub";
        Pending p{-1, folder + "/." + name + ".part", folder + "/" + name, folder};
        p.fd = open(p.temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (size_t at = 0; at < size; at += 16384) {
            if (write(p.fd, bytes.data() + at, std::min<size_t>(16384, size - at)) < 0)
                perror("write");
        }
        if (mode == "each-book") {
            fsync(p.fd);
            close(p.fd);
            rename(p.temporary.c_str(), p.path.c_str());
            flushFolder(folder);
            record(1);
            continue;
        }
        if (mode == "wait" || mode == "syncfs")
            sync_file_range(p.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        batch.push_back(p);
        if (static_cast<int>(batch.size()) >= batchSize)
            complete();
    }
    complete();
    if (mode == "floor")
        flushFileSystem(top);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%s: %d files of %zu bytes, batches of %d: %.3f s, %.3f ms per file\n", mode.c_str(), count, size,
           batchSize, seconds, seconds * 1000 / count);
}
