#include "svc/kessop/src/oapi.h"

#include "orn-common/error.h"

namespace kessop {

// Until these methods are served they are answered as unknown methods.
asio::awaitable<corvel::RpcReply> handle_oapi_call(const ControllerHandlers&, std::string_view,
                                                   corvel::RpcEvent) {
  co_return tl::unexpected(
      orn::RpcError{orn::error_code(orn::ErrorKind::MethodNotFound), std::nullopt});
}

}  // namespace kessop
