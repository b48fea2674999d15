/*
 * Turns text into a QR code for a terminal: the library is loaded at run time, encodes the text
 * into a square of modules, and two module rows at a time become one line of block characters. A
 * load failure is kept as text in the function table and turned into an error on each call.
 */
#include "cmd/qo/login/qrcode.h"

#include <dlfcn.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace qo::cmd::login {

namespace {

constexpr int kQuietZone = 2;

// libqrencode, opened on first use so that a start of qo does not map it.
struct QREncodeAPI {
  // Both signatures must match the library's own, since dlsym returns untyped addresses and the
  // casts check nothing.
  QRcode* (*encode_string)(const char*, int, QRecLevel, QRencodeMode, int) = nullptr;
  void (*free)(QRcode*) = nullptr;
  std::string error;
};

const QREncodeAPI& QREncode() {
  // Set up once, even with concurrent callers, so a failed load is not retried. The handle stays
  // open because the pointers refer into the library.
  static const QREncodeAPI api = [] {
    QREncodeAPI a;
    void* handle = dlopen("libqrencode.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      a.error = std::string("cannot load the QR code library: ") + (why ? why : "unknown error");
      return a;
    }
    a.encode_string = reinterpret_cast<decltype(a.encode_string)>(dlsym(handle, "QRcode_encodeString"));
    a.free = reinterpret_cast<decltype(a.free)>(dlsym(handle, "QRcode_free"));
    if (a.encode_string == nullptr || a.free == nullptr) a.error = "the QR code library lacks QRcode_encodeString";
    return a;
  }();
  return api;
}

}  // namespace

Result<std::string> HalfBlockQRCode(std::string_view text) {
  const QREncodeAPI& api = QREncode();
  if (!api.error.empty()) return Fail("cannot encode QR code: " + api.error);
  // The library needs a terminated string, which a string_view does not promise.
  std::string input(text);
  // Version 0 lets the library choose the smallest size that fits; the final 1 keeps upper and
  // lower case apart.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(api.encode_string(input.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1),
                                                  api.free);
  if (!code) return Fail("cannot encode QR code: " + std::string(std::strerror(errno)));
  const int width = code->width;
  const int size = width + 2 * kQuietZone;
  // Takes coordinates with the margin included; whatever lies outside the code itself counts as
  // light.
  auto dark = [&](int x, int y) {
    x -= kQuietZone;
    y -= kQuietZone;
    if (x < 0 || y < 0 || x >= width || y >= width) return false;
    // The lowest bit of a module byte holds its colour; the other bits are flags.
    return (code->data[y * width + x] & 1) != 0;
  };
  std::string out;
  for (int y = 0; y < size; y += 2) {
    for (int x = 0; x < size; ++x) {
      bool top_light = !dark(x, y);
      // An odd size leaves the last line without a lower row: with size 33, y = 32 draws only
      // upper halves.
      bool bottom_light = y + 1 < size ? !dark(x, y + 1) : false;
      if (top_light && bottom_light) {
        out += "\u2588";
      } else if (top_light) {
        out += "\u2580";
      } else if (bottom_light) {
        out += "\u2584";
      } else {
        out += " ";
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace qo::cmd::login
