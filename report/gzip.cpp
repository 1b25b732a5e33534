#include "report/gzip.hpp"

#include <zlib.h>

namespace kelvorine {

Result<std::string> gzip_compress(std::string_view data) {
  // One deflate call takes at most 4 GiB in and out.
  if (data.size() > (uInt{1} << 31)) return Error("Too much data to gzip-compress at once");
  z_stream stream{};
  // windowBits 15 + 16 asks for the gzip header and trailer instead of zlib's.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Error("Failed to start gzip compression");
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  const size_t written = out.size() - stream.avail_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return Error("Failed to gzip-compress " + std::to_string(data.size()) + " bytes");
  out.resize(written);
  return out;
}

}  // namespace kelvorine
