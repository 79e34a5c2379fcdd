/*
 * Checks that FailureReason turns recorded messages into the expected kinds, running a table of
 * samples through it without a database or a decoder.
 */
#include <gtest/gtest.h>

#include "object/object.h"

namespace vandrel::object {
namespace {

// The messages the decoders, the extractors and the pool record, as the person is told of them.
TEST(FailureReasonTest, RecordedMessagesInPlainKinds) {
  // Some samples match two entries of the reason list and so pin its order: "error while decoding"
  // alone means invalid, but "is encrypted" stands earlier and makes it password.
  const std::pair<const char*, const char*> cases[] = {
      {"cannot read the text of 'a.pdf': the PDF is protected by a password", "password"},
      {"error while decoding of 'a.pdf': glib: Document is encrypted", "password"},
      {"picture of 90000 × 90000 pixels is too large to decode", "tooLarge"},
      {"worker ran out of time (60 s)", "timeout"},
      {"worker ran out of processor time (signal 24)", "timeout"},
      {"worker killed by signal 11 (Segmentation fault)", "crashed"},
      {"worker exited with code 3", "crashed"},
      {"worker broke its sandbox: killed by signal 31 (Bad system call)", "crashed"},
      {"the program ended while reading it", "crashed"},
      {"error while decoding of 'b.png': image processing failed", "invalid"},
      {"cannot read the text of 'c.docx': Truncated ZIP file header", "invalid"},
      {"not a video: x.mp4", "invalid"},
      {"its text could not be stored: database is locked", "other"},
      {"", "other"},
  };
  // Streaming the message names the failing sample, and EXPECT_EQ lets the remaining ones run.
  for (const auto& [message, reason] : cases) EXPECT_EQ(FailureReason(message), reason) << message;
}

}  // namespace
}  // namespace vandrel::object
