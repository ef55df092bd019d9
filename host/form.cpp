// Multipart parts into request fields and temporary files.
#include "form.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tarn {

namespace {

// Shared by all threads, so each attempt takes a number of its own. It starts at 0 with the
// process, so names can meet files that are already in the folder.
std::atomic<unsigned long> upload_serial{0};

// A new file of its own in `folder`, open for writing, its path in `path`.
FILE *create_temp(const std::string &folder, std::string &path)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = folder + "/upload-" + std::to_string(upload_serial.fetch_add(1));
        tk::unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) {
            // O_EXCL refuses an existing name: if upload-0 is there, the next round tries the next
            // serial. Other errors end the search at once.
            if (errno == EEXIST)
                continue;
            return nullptr;
        }
        FILE *f = fdopen(fd.get(), "wb");
        if (!f) {
            fd.reset();
            unlink(path.c_str());
            return nullptr;
        }
        fd.release(); // the stream owns it now
        setvbuf(f, nullptr, _IOFBF, 64 * 1024);
        return f;
    }
    return nullptr;
}

} // namespace

FormCollector::FormCollector(const std::string &folder, Request &request) : folder_(folder), request_(request) {}

bool FormCollector::part_begin(const PartHead &head)
{
    FormField &f = request_.fields.emplace_back();
    f.name = head.name;
    f.type = head.type;
    // part_data and part_end work on this field until the next part_begin replaces it.
    field_ = &f;
    if (!head.has_filename)
        return true;
    f.file = true;
    f.value = head.filename;
    std::string path;
    file_.reset(create_temp(folder_, path));
    if (!file_) {
        // Makes RequestReader::body_bytes answer 500 instead of blaming the body with a 400.
        io_failed_ = true;
        return false;
    }
    request_.temps.add(path);
    f.path = std::move(path);
    return true;
}

bool FormCollector::part_data(const char *data, size_t size)
{
    if (!field_->file) {
        field_->value.append(data, size);
        return true;
    }
    field_->size += size;
    if (fwrite(data, 1, size, file_.get()) == size)
        return true;
    io_failed_ = true;
    return false;
}

bool FormCollector::part_end()
{
    if (!field_->file)
        return true;
    // Up to 64 KiB may still sit in the stream's buffer, so a full disk may show only here.
    // release() keeps file_ from closing the stream again.
    bool ok = fclose(file_.release()) == 0;
    io_failed_ = !ok;
    return ok;
}

} // namespace tarn
