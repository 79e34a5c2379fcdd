// The work a decoder worker does for one job, on the input it was handed.
#pragma once

#include "decoder/protocol.h"

namespace vandrel::decoder {

// Runs the job on input_fd (read through the descriptor itself, never a path); test_jobs admits
// the kinds only tests send. The descriptor stays the caller's.
Reply RunJob(const Job& job, int input_fd, bool test_jobs);

}  // namespace vandrel::decoder
