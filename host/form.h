// Collects the parts of a multipart body: text fields in memory, files in
// temporary files of the host's upload folder.
#pragma once

#include <string>

#include "multipart.h"
#include "request.h"
#include "support/handles.h"

namespace tarn {

class FormCollector : public PartSink {
public:
    // Fields go to request.fields, temporary files to request.temps; the
    // files are created in `folder`.
    FormCollector(const std::string &folder, Request &request);

    bool part_begin(const PartHead &head) override;
    bool part_data(const char *data, size_t size) override;
    bool part_end() override;

    // True when the last failure was the file system's (not the body's).
    bool io_failed() const { return io_failed_; }

private:
    const std::string &folder_;
    Request &request_;
    FormField *field_ = nullptr;
    tk::file_ptr file_;
    bool io_failed_ = false;
};

} // namespace tarn
