// The channel's release sequence number, kept in the output tree as
// OUT/channels/mac/sequence: the decimal text of the last published number
// and a line feed. Every publish, signed or not, takes the next number and
// saves it before the manifest is replaced, so a killed run only skips one.
#pragma once

#include <cstdint>
#include <string>

namespace zv::publish {

// 1 + the larger of the saved number and the N of the current manifest (if it
// has one); 1 for a new tree. Throws PublishError for a sequence file that
// holds anything but a number (guessing would let the sequence go backwards).
int64_t nextSequence(const std::string& outDir);

// Writes the number: a temporary file, flushed, renamed over the old one, and
// the folder flushed. Throws PublishError.
void saveSequence(const std::string& outDir, int64_t sequence);

}  // namespace zv::publish
