// A file of figures for node_exporter's textfile collector, written alike by corvane-board and
// corvanectl: in one step (beside it, then renamed), never over anything but a regular file or
// a symbolic link, and removed as the program ends only while it is still the file it wrote.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "platform/file_identity.h"

class MetricsFile {
public:
    explicit MetricsFile(std::string path) : path_(std::move(path)) {}
    const std::string& Path() const { return path_; }

    // Each returns what went wrong in the operator's words, or nothing.
    // Whether the path may be written: a device, a FIFO or a folder there is somebody else's.
    std::optional<std::string> Check() const;
    std::optional<std::string> Write(const std::string& text);
    // Removes whatever file is at the path: figures from before a refusal would look current.
    std::optional<std::string> RemoveStale() const;
    // Removes the file written here, if it is still the one at the path.
    std::optional<std::string> RemoveWritten();

private:
    std::optional<std::string> CannotWrite(const std::error_code& error) const;

    std::string path_;
    std::optional<platform::FileIdentity> written_;
};
