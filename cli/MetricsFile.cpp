/*
 * Writes and removes a text file at one path, and turns each failure into a sentence for the
 * operator. Write keeps the identity of the file it put in place, and RemoveWritten compares it
 * with what is at the path before removing anything.
 */
#include "cli/MetricsFile.h"

#include <utility>

#include "platform/files.h"
#include "platform/paths.h"

std::optional<std::string> MetricsFile::CannotWrite(const std::error_code& error) const {
    if (error == platform::NotARegularFile()) {
        // The error tells only that the kind is wrong, so the path is looked at again to name it;
        // if that fails, the general message serves.
        std::error_code looked;
        const auto facts = platform::LookAtPath(path_, looked);
        if (!looked)
            return "refusing to write the metrics to " + path_ + ": it is " +
                   platform::KindInWords(facts.Kind) + ", not a regular file; it is left as it is";
    }
    return "cannot write the metrics to " + path_ + ": " + error.message();
}

std::optional<std::string> MetricsFile::Check() const {
    std::error_code error;
    const auto facts = platform::LookAtPath(path_, error);
    if (error) return CannotWrite(error);
    if (!platform::MayReplace(facts.Kind)) return CannotWrite(platform::NotARegularFile());
    return std::nullopt;
}

std::optional<std::string> MetricsFile::Write(const std::string& text) {
    std::error_code error;
    const auto identity = platform::ReplaceFile(path_, text, error);
    if (error) return CannotWrite(error);
    written_ = identity;
    return std::nullopt;
}

std::optional<std::string> MetricsFile::RemoveStale() const {
    if (auto error = platform::RemoveFile(path_))
        return "cannot remove " + path_ + ": " + error.message();
    return std::nullopt;
}

std::optional<std::string> MetricsFile::RemoveWritten() {
    if (!written_) return std::nullopt;
    // Forgotten before the removal is tried, so a second call does nothing, even after a failure.
    const auto identity = *std::exchange(written_, std::nullopt);
    std::error_code error;
    if (platform::RemoveFileIfStill(path_, identity, error)) return std::nullopt;
    if (error) return "cannot remove " + path_ + ": " + error.message();
    // Whatever another program put under the name meanwhile, a device say, is theirs.
    const auto facts = platform::LookAtPath(path_, error);
    if (!error && (facts.Kind == platform::PathKind::Regular ||
                   facts.Kind == platform::PathKind::SymbolicLink))
        return path_ + " is no longer the file written here; left as it is";
    return std::nullopt;
}
