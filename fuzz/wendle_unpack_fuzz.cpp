// Unpacking message bodies: whatever arrives, unpack_body either fails with one of its errors or
// gives a body within the cap; bodies packed under one key open only under that key, never when
// cut short; bzip2 streams (also bombs, also inside an encrypted body) stop at the cap; under a
// budget, what an unpacking holds never passes it and all of it comes back.
//
// Input: byte 0 chooses the options (bit 0 compression, bits 1-2 encryption code mod 3, bits 3-7
// how many bytes to cut off a packed body), the rest is the payload.
#include <bzlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "wendle/options.h"

// Every bzip2 stream allocates its workspace (megabytes: block sorting arrays, the decoder's block
// table) and frees it at its end. Under AddressSanitizer each such allocation is a mapping of its
// own whose shadow is poisoned on the way in and out, which took most of this target's time. The
// streams of this target take their workspace from a few kept blocks instead: the linker sends the
// codec's calls of the two stream set-ups here (--wrap), and the stream's allocator is set before
// the real set-up runs. The bytes the codec itself allocates are checked as before.
extern "C" {
int __real_BZ2_bzCompressInit(bz_stream* strm, int block_size, int verbosity, int work_factor);
int __real_BZ2_bzDecompressInit(bz_stream* strm, int verbosity, int small);
}

namespace {

// Blocks carry their size in a header in front of what the stream gets; up to kKept of them wait
// for a stream that asks for the same size.
class Workspaces {
 public:
  static void* take(void*, int items, int size) {
    const size_t n = static_cast<size_t>(items) * static_cast<size_t>(size);
    {
      std::lock_guard g(mu_);
      for (auto& k : kept_) {
        if (k != nullptr && *static_cast<size_t*>(k) == n) {
          return static_cast<char*>(std::exchange(k, nullptr)) + kHeader;
        }
      }
    }
    void* block = std::malloc(kHeader + n);
    if (block == nullptr) return nullptr;
    *static_cast<size_t*>(block) = n;
    return static_cast<char*>(block) + kHeader;
  }
  static void give_back(void*, void* p) {
    if (p == nullptr) return;
    void* block = static_cast<char*>(p) - kHeader;
    {
      std::lock_guard g(mu_);
      for (auto& k : kept_) {
        if (k == nullptr) {
          k = block;
          return;
        }
      }
    }
    std::free(block);
  }
  static void set_for(bz_stream* strm) {
    if (strm->bzalloc != nullptr || strm->bzfree != nullptr) return;
    strm->bzalloc = &take;
    strm->bzfree = &give_back;
  }

 private:
  static constexpr size_t kHeader = alignof(std::max_align_t);
  static constexpr size_t kKept = 16;
  static inline std::mutex mu_;
  static inline std::array<void*, kKept> kept_{};
};

}  // namespace

extern "C" int __wrap_BZ2_bzCompressInit(bz_stream* strm, int block_size, int verbosity,
                                         int work_factor) {
  Workspaces::set_for(strm);
  return __real_BZ2_bzCompressInit(strm, block_size, verbosity, work_factor);
}

extern "C" int __wrap_BZ2_bzDecompressInit(bz_stream* strm, int verbosity, int small) {
  Workspaces::set_for(strm);
  return __real_BZ2_bzDecompressInit(strm, verbosity, small);
}

namespace {

using namespace wendle;
using orn::ErrorKind;
using Bytes = std::vector<uint8_t>;

// Above the codec's first output buffer (64 KiB), so that bodies grow on their way to the cap, and
// below what AddressSanitizer maps on its own (128 KiB), so that a bomb that reaches the cap
// several times per input costs little.
constexpr size_t CAP = 96 << 10;

void check(bool ok) {
  if (!ok) abort();
}

Options options(uint8_t compression, uint8_t encryption, const char* key_text) {
  Options o;
  o.compression = compression;
  return std::move(o).with_encryption(encryption, "fuzz", key_text);
}

// An outcome unpack_body may give.
void check_outcome(const orn::Result<Bytes>& r) {
  if (r) {
    check(r->size() <= CAP);
    return;
  }
  check(r.error().kind == ErrorKind::InvalidData || r.error().kind == ErrorKind::IOError);
}

// The same under a budget smaller than the cap (but above the first output buffer, so that a
// body is refused as it grows): the share never holds more than the budget, a body it gives holds
// its bytes, and a refusal for the budget is ResourceBusy.
void check_within_budget(const Options& o, std::span<const uint8_t> payload) {
  auto budget = std::make_shared<UnpackBudget>(CAP * 3 / 4);
  {
    BudgetShare share(budget);
    auto r = unpack_body(o, payload, 0, CAP, &share);
    check(budget->in_use() == share.held() && share.held() <= budget->limit());
    if (r) {
      check(share.held() >= r->size());
    } else {
      check(r.error().kind == ErrorKind::InvalidData || r.error().kind == ErrorKind::IOError ||
            r.error().kind == ErrorKind::ResourceBusy);
    }
  }
  check(budget->in_use() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t compression = data[0] & 1;
  const uint8_t encryption = (data[0] >> 1 & 3) % 3;
  const size_t cut = data[0] >> 3;  // 0 to 31
  const std::span<const uint8_t> payload(data + 1, size - 1);
  const Options o = options(compression, encryption, "fuzz key");

  // Outside bytes as a received payload.
  check_outcome(unpack_body(o, payload, 0, CAP));
  check_within_budget(o, payload);

  // The payload sealed as it is, then opened as a compressed body: an encrypted bzip2 stream.
  if (encryption != 0) {
    Bytes sealed;
    check(pack_into(options(0, encryption, "fuzz key"), payload, sealed).has_value());
    check_outcome(unpack_body(options(1, encryption, "fuzz key"), sealed, 0, CAP));
  }

  // Packed and unpacked with the same options: the same body.
  Bytes packed = {0xaa, 0xbb};
  check(pack_into(o, payload, packed).has_value());
  auto back = unpack_body(o, packed, 2, CAP);
  check(back.has_value() && *back == Bytes(payload.begin(), payload.end()));
  // Into a buffer that held something else: the same body.
  Bytes reused(cut, 0x5a);
  check(unpack_body_into(o, packed, 2, CAP, reused).has_value() && reused == *back);
  // Sealed in its own storage behind the header: a frame that opens to the same body.
  Bytes in_place(payload.begin(), payload.end());
  in_place.reserve(in_place.size() + 2 + SEAL_OVERHEAD);
  const Bytes head = {0xaa, 0xbb};
  auto sealed_here = pack_in_place(o, head, in_place);
  check(sealed_here.has_value());
  if (*sealed_here) {
    check(in_place.size() == packed.size());
    auto opened = unpack_body(o, in_place, 2, CAP);
    check(opened.has_value() && *opened == *back);
  }
  if (encryption != 0) {
    // Under another key the tag does not verify.
    auto wrong = unpack_body(options(compression, encryption, "other key"), packed, 2, CAP);
    check(!wrong && wrong.error().kind == ErrorKind::IOError);
    // Cut short (tag or nonce bytes missing): refused, never a wrong body.
    if (cut > 0 && cut <= packed.size() - 2) {
      const Bytes shorter(packed.begin(), packed.end() - static_cast<long>(cut));
      auto r = unpack_body(o, shorter, 2, CAP);
      check(!r);
      check(r.error().kind == ErrorKind::IOError ||
            (r.error().kind == ErrorKind::InvalidData && packed.size() - cut < 2 + SEAL_OVERHEAD));
    }
  }
  return 0;
}
