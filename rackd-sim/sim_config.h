#ifndef RACKD_SIM_SIM_CONFIG_H
#define RACKD_SIM_SIM_CONFIG_H

// The frame description file: one directive per line, '#' starts a comment.
// See README.md for the directives and rackd-sim.conf for an example.

#include <istream>
#include <string>

#include "sim_frame.h"

namespace rackd_sim {

constexpr size_t kMaxConfigText = 256;

// Reads a frame description from `in`. On error returns false and sets
// *error to "<name>:<line>: <reason>"; *frame is then unspecified.
bool parseConfig(std::istream& in, const std::string& name, Frame* frame, std::string* error);

// The same for a file.
bool loadConfig(const std::string& path, Frame* frame, std::string* error);

}  // namespace rackd_sim

#endif  // RACKD_SIM_SIM_CONFIG_H
