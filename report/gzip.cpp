#include "report/gzip.hpp"

#include <dlfcn.h>
#include <zlib.h>

namespace kelvorine {

namespace {

// zlib, loaded privately the first time a report is gzip-compressed: a program that never writes
// one never maps it. The system's libz.so.1 (every Linux has one) serves.
struct Zlib {
  decltype(&deflateInit2_) init = nullptr;
  decltype(&deflateBound) bound = nullptr;
  decltype(&deflate) run = nullptr;
  decltype(&deflateEnd) end = nullptr;

  static const Zlib* load() {
    static const Zlib LOADED = [] {
      Zlib z;
      void* library = ::dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr) return z;
      z.init = reinterpret_cast<decltype(&deflateInit2_)>(::dlsym(library, "deflateInit2_"));
      z.bound = reinterpret_cast<decltype(&deflateBound)>(::dlsym(library, "deflateBound"));
      z.run = reinterpret_cast<decltype(&deflate)>(::dlsym(library, "deflate"));
      z.end = reinterpret_cast<decltype(&deflateEnd)>(::dlsym(library, "deflateEnd"));
      return z;
    }();
    const bool complete = LOADED.init && LOADED.bound && LOADED.run && LOADED.end;
    return complete ? &LOADED : nullptr;
  }
};

}  // namespace

Result<std::string> gzip_compress(std::string_view data) {
  // One deflate call takes at most 4 GiB in and out.
  if (data.size() > (uInt{1} << 31)) return Error("Too much data to gzip-compress at once");
  const Zlib* z = Zlib::load();
  if (z == nullptr) return Error("Failed to load zlib (libz.so.1) for gzip compression");
  z_stream stream{};
  // windowBits 15 + 16 asks for the gzip header and trailer instead of zlib's.
  if (z->init(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
              static_cast<int>(sizeof(z_stream))) != Z_OK)
    return Error("Failed to start gzip compression");
  std::string out(z->bound(&stream, static_cast<uLong>(data.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = z->run(&stream, Z_FINISH);
  const size_t written = out.size() - stream.avail_out;
  z->end(&stream);
  if (result != Z_STREAM_END) return Error("Failed to gzip-compress " + std::to_string(data.size()) + " bytes");
  out.resize(written);
  return out;
}

}  // namespace kelvorine
