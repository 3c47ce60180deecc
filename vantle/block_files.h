// The block files of a local directory that process_dir replays: which directory entries it
// takes, the order it replays them in, and where a damaged one is moved. Pure code over names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantle {

// A name process_dir takes as a block file: valid UTF-8 beginning with "mbb_".
bool is_local_block_name(std::string_view name);

// Puts block file names into replay order: "mbb_" and decimal seconds that fit in 64 bits, by
// their seconds (oldest first), then every other name; ties and the others by their bytes.
void sort_block_files(std::vector<std::string>& names);

// The name a damaged block file is moved to in its directory: "damaged-" and its name, and for
// a later attempt (when that name is taken) a dot and the attempt's number. No block listing
// takes such a name.
std::string damaged_block_name(std::string_view name, unsigned attempt);

}  // namespace vantle
