// Draws the packaging icons of this folder from the application mark:
//   cmake --build <build> --target pordavix_make_icons && <build>/desktop/pordavix_make_icons desktop/icons
// 32x32.png, 128x128.png, 128x128@2x.png (256 x 256), icon.ico (16 to 256, PNG entries) and
// icon.icns (PNG entries).
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/appcfg/app_config.hpp"
#include "platform/common/glib_ptr.hpp"

namespace {

using pordavix::desktop::render_mark;
using pordavix::platform::GErrorPtr;
using pordavix::platform::GMallocPtr;
using pordavix::platform::GObjectPtr;

// Renders the mark and encodes it as PNG through gdk-pixbuf. A failed encoding prints the
// library's message and ends the program with status 1.
std::vector<std::uint8_t> png_of(std::uint32_t size) {
  auto icon = render_mark(size);
  // The pixbuf wraps icon.rgba without copying and with no destroy function, so icon must outlive
  // pb. The rowstride is size * 4 because RGBA rows are packed.
  const GObjectPtr<GdkPixbuf> pb(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                          static_cast<int>(size), static_cast<int>(size),
                                                          static_cast<int>(size * 4), nullptr, nullptr));
  gchar* raw_buf = nullptr;
  gsize len = 0;
  GError* raw_error = nullptr;
  const bool saved = gdk_pixbuf_save_to_buffer(pb.get(), &raw_buf, &len, "png", &raw_error, nullptr);
  // Ownership is taken only after the call, so the buffer and the error are freed on both paths.
  const GMallocPtr<> buf(raw_buf);
  const GErrorPtr error(raw_error);
  if (!saved) {
    std::fprintf(stderr, "png: %s\n", error->message);
    std::exit(1);
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buf.get());
  return std::vector<std::uint8_t>(bytes, bytes + len);
}

// A file that cannot be opened also leaves the stream failed, so both cases end the program. The
// folder must already exist.
void write(const std::string& path, const std::vector<std::uint8_t>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// Low bytes first: x = 0x1234 with bytes = 2 appends 0x34, then 0x12.
void put_le(std::vector<std::uint8_t>& v, std::uint32_t x, int bytes) {
  for (int i = 0; i < bytes; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

void put_be(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 3; i >= 0; --i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

// ICO layout: a six-byte header (reserved, type 1, count), one sixteen-byte directory entry per
// image, then the PNG data in the same order.
std::vector<std::uint8_t> ico() {
  const std::uint32_t sizes[] = {16, 24, 32, 48, 64, 128, 256};
  std::vector<std::vector<std::uint8_t>> images;
  for (auto s : sizes) images.push_back(png_of(s));
  std::vector<std::uint8_t> out;
  put_le(out, 0, 2);
  put_le(out, 1, 2);
  put_le(out, static_cast<std::uint32_t>(images.size()), 2);
  // The first image starts past the header and the directory: 6 + 16 * 7 = 118 for the seven
  // sizes.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    // A size byte of 0 stands for 256, which one byte cannot hold.
    out.push_back(static_cast<std::uint8_t>(sizes[i] >= 256 ? 0 : sizes[i]));
    out.push_back(static_cast<std::uint8_t>(sizes[i] >= 256 ? 0 : sizes[i]));
    out.push_back(0);
    out.push_back(0);
    // One colour plane and 32 bits per pixel.
    put_le(out, 1, 2);
    put_le(out, 32, 2);
    put_le(out, static_cast<std::uint32_t>(images[i].size()), 4);
    put_le(out, offset, 4);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& img : images) out.insert(out.end(), img.begin(), img.end());
  return out;
}

// ICNS layout: "icns" and the whole file's length, then for each image its four-letter type, its
// length and the PNG. All lengths are big-endian.
std::vector<std::uint8_t> icns() {
  const std::pair<const char*, std::uint32_t> types[] = {{"icp4", 16}, {"icp5", 32}, {"icp6", 64}, {"ic07", 128},
                                                        {"ic08", 256}, {"ic09", 512}, {"ic10", 1024}};
  std::vector<std::uint8_t> body;
  for (const auto& [type, size] : types) {
    const auto png = png_of(size);
    body.insert(body.end(), type, type + 4);
    // Each entry's length counts its own eight header bytes.
    put_be(body, static_cast<std::uint32_t>(png.size() + 8));
    body.insert(body.end(), png.begin(), png.end());
  }
  std::vector<std::uint8_t> out = {'i', 'c', 'n', 's'};
  // The file length counts the eight-byte file header as well.
  put_be(out, static_cast<std::uint32_t>(body.size() + 8));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

// Exits with 2 on a wrong argument count. Each output renders the mark again at its own sizes.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <icons folder>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  write(dir + "/32x32.png", png_of(32));
  write(dir + "/128x128.png", png_of(128));
  write(dir + "/128x128@2x.png", png_of(256));
  write(dir + "/icon.ico", ico());
  write(dir + "/icon.icns", icns());
  return 0;
}
