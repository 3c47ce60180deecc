// The main body of orn-vantle: from the initial payload to the chosen mode running.
#pragma once

#include <asio.hpp>
#include <string_view>

#include "orn-common/error.h"
#include "orn-sdk/initial.h"

namespace vantle {

// The fixed part of every mode's description in `info`.
inline constexpr std::string_view kServiceDescription = "fastholt replication service";

// Decodes the configuration, stores SYSTEM_NAME and TIMEOUT, builds the mode's handlers, connects
// to the bus with the RPC layer over them, stores RPC, sets up the logging and the signal tasks,
// and runs the mode until it returns. The first failure ends the start and is returned.
asio::awaitable<orn::Result<void>> run_service(orn::Initial initial);

}  // namespace vantle
