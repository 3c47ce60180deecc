#include "vantle/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "corvel/bus_error.h"
#include "kst-mailbox/block.h"
#include "orn-common/log.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/sync.h"
#include "orn-common/utf8.h"
#include "vantle/cells.h"
#include "vantle/payload.h"

namespace vantle {

namespace {

spdlog::logger& log() { return orn::log::get("orn_vantle::process"); }

// --- The block files of a directory

struct BlockFile {
  std::string name;
  // Sorts numbered names by their seconds (replay order is time order), others after them.
  std::tuple<bool, uint64_t, std::string_view> order() const {
    uint64_t secs = 0;
    const std::string_view digits = std::string_view(name).substr(4);
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
    const bool numbered =
        !digits.empty() && r.ec == std::errc() && r.ptr == digits.data() + digits.size();
    return {!numbered, numbered ? secs : 0, name};
  }
};

bool qualifies(std::string_view name) {
  return name.size() >= 4 && name.starts_with("mbb_") && orn::is_utf8(name);
}

std::string join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

orn::Result<std::vector<BlockFile>> list_block_files(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return orn::fail(orn::Error::io(fmt::format("unable to open directory {}", dir), errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return orn::fail(orn::Error::io(fmt::format("unable to open directory {}", dir), err));
  }
  std::vector<BlockFile> files;
  orn::Result<std::vector<BlockFile>> result;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        result = orn::fail(orn::Error::io(fmt::format("unable to read directory {}", dir), errno));
      }
      break;
    }
    if (qualifies(e->d_name)) files.push_back({e->d_name});
  }
  ::closedir(d);
  if (!result) return result;
  std::sort(files.begin(), files.end(),
            [](const BlockFile& a, const BlockFile& b) { return a.order() < b.order(); });
  return files;
}

// Reads a block file without following a link or blocking on a special file; anything but a
// regular file is refused.
orn::Result<kst_mailbox::Bytes> read_block_file(const std::string& path) {
  const auto context = [&path] { return fmt::format("unable to read block file {}", path); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return orn::fail(orn::Error::io(context(), errno));
  kst_mailbox::Bytes data;
  int err = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return orn::fail(orn::ErrorKind::IOError, context() + ": not a regular file");
  } else {
    err = kst_mailbox::read_to_end(fd, data);
  }
  ::close(fd);
  if (err != 0) return orn::fail(orn::Error::io(context(), err));
  return data;
}

orn::Result<std::string> canonical_dir(const std::string& dir) {
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) {
    return orn::fail(orn::Error::io(fmt::format("unable to open directory {}", dir), errno));
  }
  std::string out(real);
  std::free(real);
  return out;
}

// One lock per canonical directory, alive while some call uses it.
std::shared_ptr<orn::rt::Mutex> directory_lock(const std::string& canonical) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<orn::rt::Mutex>> locks;
  std::lock_guard g(mu);
  std::erase_if(locks, [](const auto& e) { return e.second.expired(); });
  auto& slot = locks[canonical];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<orn::rt::Mutex>();
    slot = lock;
  }
  return lock;
}

}  // namespace

asio::awaitable<orn::Result<BlockOutcome>> process_block(RpcPtr rpc,
                                                         const kst_mailbox::BlockContent& block,
                                                         std::string_view node,
                                                         std::optional<std::string_view> key_id) {
  std::shared_ptr<const orn::Acl> acl;
  if (key_id) {
    auto a = co_await get_key_acl(rpc, *key_id);
    if (!a) co_return orn::fail(std::move(a.error()));
    acl = std::move(*a);
  }
  auto bus = rpc->client();
  kst_mailbox::BlockReader reader(block.data);
  BlockOutcome outcome;
  // Reused for every record: the walk allocates nothing per record once they have grown.
  StoredState state;
  Buffer payload;
  std::string topic;
  for (;;) {
    auto frame = reader.next();
    if (!frame) {
      log().error("node {} block {} error: {}", node, block.block_id, frame.error());
      outcome.damaged = true;
      co_return outcome;
    }
    if (!*frame) co_return outcome;
    const kst_mailbox::BlockFrame& f = **frame;
    if (f.kind != kst_mailbox::FRAME_KIND_STATE) {
      log().warn("node {} block {} unsupported kind: {}", node, block.block_id, f.kind);
      continue;
    }
    if (auto r = read_stored_state(f.payload, state); !r) {
      log().error("node {} block {} data unpack error: {}", node, block.block_id, r.error());
      continue;
    }
    if (acl && !acl->may_replicate(state.oid)) {
      log().warn("key {} is not allowed to replicate {}", *key_id, state.oid);
      continue;
    }
    replicated_topic(topic, state.oid);
    payload.clear();
    write_replicated_state(payload, state, node);
    corvel::BusPayload view{std::span<const uint8_t>(payload)};
    auto client = co_await bus->lock();
    auto sent = co_await client->publish(topic, std::move(view), corvel::QoS::No);
    if (!sent) co_return orn::fail(corvel::from_bus_error(sent.error()));
    ++outcome.published;
  }
}

asio::awaitable<orn::Result<void>> process_dir(RpcPtr rpc, std::span<const uint8_t> params) {
  auto p = orn::decode_msgpack<ParamsProcessDir>(params);
  if (!p) co_return orn::fail(p.error().into_error());
  const ParamsProcessDir& req = *p;

  auto resolve = [dir = req.path] { return canonical_dir(dir); };
  auto canonical = co_await orn::rt::blocking(std::move(resolve));
  if (!canonical) co_return orn::fail(std::move(canonical.error()));
  auto dir_lock = directory_lock(*canonical);
  auto held = co_await dir_lock->lock();

  auto list = [dir = req.path] { return list_block_files(dir); };
  auto files = co_await orn::rt::blocking(std::move(list));
  if (!files) co_return orn::fail(std::move(files.error()));
  for (const BlockFile& file : *files) {
    const std::string path = join(req.path, file.name);
    log().info("processing local block {}", path);
    auto read = [path] { return read_block_file(path); };
    auto data = co_await orn::rt::blocking(std::move(read));
    if (!data) co_return orn::fail(std::move(data.error()));
    kst_mailbox::BlockContent block;
    block.block_id = file.name;
    block.data = std::move(*data);
    auto outcome = co_await process_block(rpc, block, req.node, std::nullopt);
    if (!outcome) co_return orn::fail(std::move(outcome.error()));
    if (outcome->damaged) {
      log().error(
          "block file {} is damaged: kept for recovery, the frames after the damage were "
          "not replayed",
          path);
      continue;
    }
    if (!req.delete_) continue;
    auto remove = [path] { return ::unlink(path.c_str()) == 0 ? 0 : errno; };
    const int err = co_await orn::rt::blocking(std::move(remove));
    if (err != 0) {
      co_return orn::fail(orn::Error::io(fmt::format("unable to remove block file {}", path), err));
    }
  }
  co_return orn::Result<void>();
}

asio::awaitable<corvel::RpcReply> process_local_dir(std::span<const uint8_t> params) {
  const RpcPtr* rpc = RPC.get();
  if (rpc == nullptr) {
    co_return tl::unexpected(
        orn::Error(orn::ErrorKind::CoreError, "RPC is not set").into_rpc_error());
  }
  auto r = co_await process_dir(*rpc, params);
  if (!r) co_return tl::unexpected(std::move(r.error()).into_rpc_error());
  co_return std::nullopt;
}

void process_dir_method_info(orn::ServiceInfo& info) {
  info.add_method(
      orn::ServiceMethod("process_dir").required("path").required("node").optional("delete"));
}

}  // namespace vantle
