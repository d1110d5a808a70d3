// inspect.h: the commands that look into a launcher or attached data without
// running it.  Each prints its result on standard output, its failure on
// standard error, and returns the process's exit status (0 or 1).
#pragma once

#include <string>

namespace satchel {

struct InspectOptions {
    bool quiet = false;  // no progress line
    bool human = false;  // list: sizes in KiB, MiB, GiB
    bool json = false;   // list: one JSON document
};

// The launcher's configuration, then one line per record (size, crc, name),
// printed as each is read, then the totals; no progress line.
int list_command(const std::string& file, const InspectOptions& options);
// Decodes everything and checks each record's crc; names the first record it
// cannot confirm, else prints the configuration in one line and the totals.
int verify_command(const std::string& file, const InspectOptions& options);
// Writes the files below dir as a launcher would (a file that already has the
// record's size and crc is left alone), without running anything.
int extract_command(const std::string& file, const std::string& dir, const InspectOptions& options);

}  // namespace satchel
