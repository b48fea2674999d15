/*
 * Checks the tar writer, the tar reader and the gzip helpers against fixed byte patterns, against
 * each other and against the system's tar and gzip programs. Tests describe archives as pairs of
 * header and body, build the bytes in memory, then look at header offsets, list the archive with
 * the external tool or feed it back through the reader. External tools get their input through
 * temporary files and answer through captured output. Damage tests alter finished bytes, not the
 * writer's input. Pull compression is compared with one-shot output, parallel compression with
 * one-shot output and with itself.
 */
#include "lib/tar/tar.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/tar/gzip.h"
#include "testing/peer/peer.h"
#include "testing/matchers/matchers.h"

namespace qo::tar {
namespace {

class TempFile {
 public:
  explicit TempFile(std::string_view data) {
    const char* t = std::getenv("TMPDIR");
    path_ = std::string(t && *t ? t : "/tmp") + "/qo-tar-XXXXXX";
    // mkstemp replaces the X's inside path_ itself, so afterwards the member holds the real name.
    // The descriptor is closed at once because the data is written through the path.
    int fd = ::mkstemp(path_.data());
    if (fd >= 0) ::close(fd);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. A tool started right after construction therefore sees the complete data.
    std::ofstream(path_, std::ios::binary) << data;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Returns what the command prints to standard output; error text is included when the command
// itself redirects it with 2>&1. A nonzero status is appended, so comparing the result with the
// expected text also checks success. The number is the raw wait status: on Linux an exit code of 2
// appears as "<exit 512>".
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (rc != 0) out += "<exit " + std::to_string(rc) + ">";
  return out;
}

// `tar -tv` of an archive, spaces collapsed, times in UTC.
std::string TarListing(std::string_view archive) {
  TempFile f(archive);
  std::string raw = Shell("TZ=UTC LC_ALL=C tar --numeric-owner -tvf " + f.path() + " 2>&1");
  std::string out;
  bool space = false;
  for (char c : raw) {
    if (c == ' ') {
      space = true;
      continue;
    }
    // A run of spaces is remembered and written as one space before the next character, and
    // dropped at the start of a line. This removes tar's column padding, whose width depends on
    // the owner and size values.
    if (space && !out.empty() && out.back() != '\n') out += ' ';
    space = false;
    out += c;
  }
  return out;
}

fs::Time At(int64_t secs, int64_t nanos = 0) {
  return fs::Time(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}

struct Entry {
  Header h;
  std::string body;
};

// Uses EXPECT because ASSERT needs a function returning void. Body sizes are not derived here:
// h.size must equal body.size(), or the next WriteHeader or the Close reports missing bytes.
std::string Archive(const std::vector<Entry>& entries) {
  StringSink sink;
  Writer w(sink);
  for (const auto& e : entries) {
    auto r = w.WriteHeader(e.h);
    EXPECT_TRUE(r) << r.error().Message();
    if (!e.body.empty()) {
      EXPECT_TRUE(w.Write(e.body));
    }
  }
  EXPECT_TRUE(w.Close());
  return sink.data();
}

// The default time, 1700000000, is 2023-11-14 22:13:20 UTC, the minute that the listing test
// expects.
Header H(char type, std::string name, int64_t mode, int64_t size = 0, fs::Time t = At(1700000000)) {
  Header h;
  h.typeflag = type;
  h.name = std::move(name);
  h.mode = mode;
  h.size = size;
  h.mod_time = t;
  return h;
}

// With these lengths kLongName has 60 + 1 + 60 + 9 = 130 bytes, too many for the 100-byte name
// field. Cut at its last slash it leaves a 121-byte prefix, within the 155 allowed, and the name
// "file.txt". kUnsplittable has 124 bytes and no slash to cut at.
const std::string kLongDir = std::string(60, 'd') + "/" + std::string(60, 'e');
const std::string kLongName = kLongDir + "/file.txt";          // splits into prefix and name
const std::string kUnsplittable = std::string(120, 'n') + ".txt";  // needs PAX

// Shared by the listing, round-trip and damage tests. Changing an entry means updating the
// expected listing, and changing the first three moves the byte range that the damage test covers.
// The 0.6 s in top.txt's time makes rounding visible: it must read back as 1700000001.
std::vector<Entry> SampleEntries() {
  Header link = H(kTypeSymlink, "dir/link", 0777);
  link.linkname = "../top.txt";
  Header ids = H(kTypeReg, "big-ids", 0600, 1);
  ids.uid = 3000000;  // too large for an octal field: PAX "uid"
  ids.gid = 2000;
  Header longlink = H(kTypeSymlink, "ll", 0777);
  longlink.linkname = std::string(150, 'l');
  return {
      {H(kTypeDir, "dir", 0755), ""},
      {H(kTypeReg, "top.txt", 0644, 6, At(1700000000, 600000000)), "hello\n"},
      {link, ""},
      {H(kTypeReg, kLongName, 0644, 4), "long"},
      {H(kTypeReg, kUnsplittable, 0640, 3), "pax"},
      {H(kTypeReg, "caf\xc3\xa9.txt", 0644, 2), "ok"},
      {ids, "i"},
      {longlink, ""},
      {H(kTypeReg, "empty", 0644), ""},
  };
}

// tar runs in the C locale, so it prints the two UTF-8 bytes of the accented letter as octal
// escapes, \303\251.
TEST(TarWriterTest, ListedByTarAsWritten) {
  QO_REQUIRE_PEER(tar_path, "tar");
  std::string archive = Archive(SampleEntries());
  EXPECT_EQ(archive.size() % 512, 0u);
  std::string want =
      "drwxr-xr-x 0/0 0 2023-11-14 22:13 dir\n"
      "-rw-r--r-- 0/0 6 2023-11-14 22:13 top.txt\n"
      "lrwxrwxrwx 0/0 0 2023-11-14 22:13 dir/link -> ../top.txt\n"
      "-rw-r--r-- 0/0 4 2023-11-14 22:13 " + kLongName + "\n"
      "-rw-r----- 0/0 3 2023-11-14 22:13 " + kUnsplittable + "\n"
      "-rw-r--r-- 0/0 2 2023-11-14 22:13 caf\\303\\251.txt\n"
      "-rw------- 3000000/2000 1 2023-11-14 22:13 big-ids\n"
      "lrwxrwxrwx 0/0 0 2023-11-14 22:13 ll -> " + std::string(150, 'l') + "\n"
      "-rw-r--r-- 0/0 0 2023-11-14 22:13 empty\n";
  EXPECT_EQ(TarListing(archive), want);
  // Equal input, equal bytes.
  EXPECT_EQ(Archive(SampleEntries()), archive);
}

TEST(TarWriterTest, FieldsAreFormattedAsGoWritesThem) {
  std::string a = Archive({{H(kTypeReg, "a.txt", 0644, 2, At(0)), "hi"}});
  ASSERT_EQ(a.size(), 512u * 4);  // header, body block, two end blocks
  auto field = [&](size_t off, size_t len) { return a.substr(off, len); };
  EXPECT_EQ(field(0, 6), std::string("a.txt\0", 6));
  EXPECT_EQ(field(100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(field(108, 8), std::string("0000000\0", 8));
  EXPECT_EQ(field(124, 12), std::string("00000000002\0", 12));
  EXPECT_EQ(field(136, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(field(154, 2), std::string("\0 ", 2)) << "checksum ends in NUL and space";
  EXPECT_EQ(field(156, 1), "0");
  EXPECT_EQ(field(257, 8), std::string("ustar\0" "00", 8));
  EXPECT_EQ(field(329, 8), std::string("0000000\0", 8)) << "device numbers are always written";
  EXPECT_EQ(field(512, 3), std::string("hi\0", 3));

  // Unsplittable names get a PAX header named PaxHeaders.0/<base>.
  std::string p = Archive({{H(kTypeReg, "d/" + kUnsplittable, 0644), ""}});
  EXPECT_EQ(p[156], 'x');
  EXPECT_EQ(p.substr(0, 14), "d/PaxHeaders.0");
  std::string rec = "path=d/" + kUnsplittable + "\n";
  // A PAX record's length counts its own digits and the space after them. Here rec is 5 + 2 + 124
  // + 1 = 132 bytes; three digits and a space make 136, still three digits, so adding 4 is right
  // for this name.
  std::string len = std::to_string(rec.size() + 4);
  EXPECT_EQ(p.substr(512, len.size() + 1 + rec.size()), len + " " + rec);
}

TEST(TarWriterTest, PaxRecordsOnlyForWhatUstarCannotHold) {
  // Starts from a header that fits plain USTAR and applies one change, so a PAX record in the
  // output can be traced to that change.
  auto with = [](auto change) {
    Header h = H(kTypeReg, "f", 0644, 0, At(1700000000));
    change(h);
    return h;
  };
  // The limits follow from the field widths: seven octal digits hold IDs up to 2097151, eleven
  // hold sizes up to 8589934591, and a user name has 32 bytes. The length in a record includes
  // itself. For the two-byte name, "path=", the name, the space and the newline make 9; one digit
  // would give 10, which needs two digits, so the record says 11.
  struct Case {
    std::string what;
    Header h;
    std::string records;  // empty: plain USTAR
  } cases[] = {
      {"plain", with([](Header&) {}), ""},
      {"long splittable name", with([](Header& h) { h.name = kLongName; }), ""},
      {"non-ASCII name", with([](Header& h) { h.name = "\xc3\xa9"; }), "11 path=\xc3\xa9\n"},
      {"large uid", with([](Header& h) { h.uid = 1 << 21; }), "15 uid=2097152\n"},
      {"uid at the limit", with([](Header& h) { h.uid = (1 << 21) - 1; }), ""},
      {"size of 8 GiB", with([](Header& h) { h.size = int64_t{1} << 33; }), "19 size=8589934592\n"},
      {"time before 1970", with([](Header& h) { h.mod_time = At(-1); }), "12 mtime=-1\n"},
      {"long user name", with([](Header& h) { h.uname = std::string(33, 'u'); }),
       "43 uname=" + std::string(33, 'u') + "\n"},
      {"several, sorted by key", with([](Header& h) {
         h.gid = 1 << 21;
         h.linkname = std::string(101, 'k');
       }),
       "15 gid=2097152\n115 linkpath=" + std::string(101, 'k') + "\n"},
  };
  for (const auto& c : cases) {
    // The writer is neither flushed nor closed, so a plain header leaves exactly 512 bytes, with
    // no end blocks. It also lets the 8 GiB case run without supplying a body.
    StringSink sink;
    Writer w(sink);
    auto r = w.WriteHeader(c.h);
    ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
    const std::string& out = sink.data();
    if (c.records.empty()) {
      ASSERT_EQ(out.size(), 512u) << c.what;
      EXPECT_EQ(out[156], '0') << c.what;
      continue;
    }
    ASSERT_EQ(out[156], 'x') << c.what;
    EXPECT_EQ(out.substr(512, c.records.size()), c.records) << c.what;
  }
  // A mode that no format holds is refused.
  StringSink sink;
  Writer w(sink);
  // This value needs eight octal digits while the mode field holds seven, and PAX defines no
  // record for the mode that could take over.
  EXPECT_FALSE(w.WriteHeader(with([](Header& h) { h.mode = 077777777; })));
}

TEST(TarWriterTest, BodySizeIsEnforced) {
  StringSink sink;
  Writer w(sink);
  ASSERT_TRUE(w.WriteHeader(H(kTypeReg, "f", 0644, 3)));
  // The oversized write must take nothing and leave the writer usable. The two bytes of "ab" then
  // still fit, and 3 - 2 = 1 byte is missing at the next header. That second error does stick,
  // which is why Close fails afterwards.
  auto over = w.Write("four");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "archive/tar: write too long");
  ASSERT_TRUE(w.Write("ab"));
  auto next = w.WriteHeader(H(kTypeReg, "g", 0644));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Message(), "archive/tar: missed writing 1 bytes");
  EXPECT_FALSE(w.Close()) << "a failed writer stays failed";

  StringSink s2;
  Writer w2(s2);
  ASSERT_TRUE(w2.WriteHeader(H(kTypeDir, "d/", 0755, 0)));
  EXPECT_FALSE(w2.Write("x")) << "folders have no body";
}

TEST(TarReaderTest, ReadsBackWhatTheWriterWrote) {
  auto entries = SampleEntries();
  std::string archive = Archive(entries);
  // StringSource keeps a view, not a copy, so the archive string must outlive the reader.
  StringSource src(archive);
  Reader r(src);
  for (const auto& e : entries) {
    auto h = r.Next();
    ASSERT_TRUE(h && *h) << (h ? "end" : h.error().Message());
    const Header& got = **h;
    EXPECT_EQ(got.name, e.h.name);
    EXPECT_EQ(got.typeflag, e.h.typeflag);
    EXPECT_EQ(got.linkname, e.h.linkname);
    EXPECT_EQ(got.mode, e.h.mode);
    EXPECT_EQ(got.uid, e.h.uid);
    EXPECT_EQ(got.size, e.h.size);
    // Adding half a second and truncating gives the rounded time: 1700000000.6 becomes
    // 1700000001.1, then 1700000001. Truncation rounds correctly here because the sample times are
    // after 1970.
    EXPECT_EQ(got.mod_time, At(std::chrono::duration_cast<std::chrono::seconds>(
                                    e.h.mod_time.time_since_epoch() + std::chrono::milliseconds(500))
                                    .count()))
        << "times rounded to the second";
    if (&e == &entries[2]) continue;  // leave a body unread: Next skips it
    EXPECT_THAT(r.ReadAll(), IsOkAndHolds(e.body));
  }
  // The end of the archive is a success holding no header, distinct from an error.
  auto end = r.Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST(TarReaderTest, ReadsArchivesMadeByGnuTar) {
  QO_REQUIRE_PEER(tar_path, "tar");
  const char* t = std::getenv("TMPDIR");
  std::string dir = std::string(t && *t ? t : "/tmp") + "/qo-tar-src-XXXXXX";
  // mkdtemp fills in the X's in place, so paths built from dir must come after this call.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string deep = dir + "/src/" + std::string(90, 'a') + "/" + std::string(90, 'b');
  std::filesystem::create_directories(deep);
  std::ofstream(deep + "/f.txt") << "content";
  // The 120-byte target exceeds the 100-byte link field. The gnu format stores it in a long-link
  // record and pax in an extended header, so both ways of reading it are exercised. The deep path
  // is 191 bytes but can be split to fit USTAR, which leaves the link as the reason for ustar's
  // failure.
  std::filesystem::create_symlink(std::string(120, 'z'), dir + "/src/longlink");
  for (const char* format : {"gnu", "pax", "ustar"}) {
    std::string out = dir + "/" + format + ".tar";
    // Sorting by name fixes the entry order that the comparison below relies on, whatever order
    // the file system lists. With errors redirected, an empty result means tar succeeded without a
    // warning.
    std::string rc = Shell("cd " + dir + " && tar --format=" + format + " --sort=name -cf " + out + " src 2>&1");
    if (std::string(format) == "ustar") {
      EXPECT_NE(rc, "") << "ustar cannot hold the long link";
      continue;
    }
    ASSERT_EQ(rc, "") << format;
    std::ifstream in(out, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    StringSource src(data);
    Reader r(src);
    std::vector<std::string> names;
    std::string body, link;
    while (true) {
      auto h = r.Next();
      ASSERT_TRUE(h) << format << ": " << h.error().Message();
      if (!*h) break;
      names.push_back((*h)->name);
      if ((*h)->typeflag == kTypeReg) {
        auto all = r.ReadAll();
        ASSERT_THAT(all, IsOk()) << format;
        body = *all;
      }
      if ((*h)->typeflag == kTypeSymlink) link = (*h)->linkname;
    }
    // Drops the temporary folder and the slash after it, since tar ran inside that folder and
    // stored paths starting with "src".
    std::string rel = deep.substr(dir.size() + 1);
    EXPECT_EQ(names, (std::vector<std::string>{"src/", "src/" + std::string(90, 'a') + "/", rel + "/",
                                               rel + "/f.txt", "src/longlink"}))
        << format;
    EXPECT_EQ(body, "content");
    EXPECT_EQ(link, std::string(120, 'z'));
  }
  std::filesystem::remove_all(dir);
}

TEST(TarReaderTest, RejectsDamagedArchives) {
  std::string good = Archive({{H(kTypeReg, "f", 0644, 5), "12345"}});
  // In the first case, turning 'f' into 'g' raises the byte sum by one, so it no longer matches
  // the stored checksum. The cut at 514 keeps the header and two of five body bytes: Next succeeds
  // and the error comes from reading the body. The cut at 100 already fails in Next.
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  } cases[] = {
      {"bad checksum", [&] { auto d = good; d[0] = 'g'; return d; }(), "archive/tar: invalid header"},
      {"cut body", good.substr(0, 514), "unexpected EOF"},
      {"cut header", good.substr(0, 100), "unexpected EOF"},
      {"bad size digits", [&] { auto d = good; d[124] = '9'; return d; }(), "archive/tar: invalid header"},
  };
  for (const auto& c : cases) {
    StringSource src(c.data);
    Reader r(src);
    std::optional<Error> err;
    // Keeps the first error from either Next or ReadAll. An archive that reads to its end without
    // one leaves err empty and fails the assertion below.
    while (!err) {
      auto h = r.Next();
      if (!h) {
        err = h.error();
        break;
      }
      if (!*h) break;
      auto b = r.ReadAll();
      if (!b) err = b.error();
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->Message(), c.want) << c.name;
  }
}

TEST(TarReaderTest, DamageAnywhereEndsCleanly) {
  std::string good = Archive(SampleEntries());
  // Every byte of the first headers set to a few telling values: the reader
  // must end with entries or an error, never crash or hang.
  for (size_t pos = 0; pos < 2048; pos++) {
    // Mixes a terminator, a valid octal digit, padding and two bytes with the high bit set, which
    // in a numeric field marks a binary number instead of octal text. The 2048 bytes covered are
    // the folder's header, the header and body block of top.txt, and the link's header.
    for (char v : {'\0', '7', '\xff', '\x80', ' '}) {
      std::string bad = good;
      bad[pos] = v;
      StringSource src(bad);
      Reader r(src);
      for (int guard = 0; guard < 100; guard++) {
        auto h = r.Next();
        if (!h || !*h) break;
        if (!r.ReadAll()) break;
      }
    }
  }
  // A size field claiming 8 GiB over a short stream fails without reserving it.
  Header huge = H(kTypeReg, "huge", 0644, 0);
  std::string one = Archive({{huge, ""}});
  // Eleven sevens fill the size field with its largest octal value, 8^11 - 1 = 8589934591.
  std::string claimed = "77777777777";
  one.replace(124, claimed.size(), claimed);
  int64_t sum = 0;
  // The checksum must be redone after the edit, or the header would be refused before its size
  // mattered. By the tar rule the eight checksum bytes count as spaces and bytes are added as
  // unsigned values.
  for (size_t i = 0; i < 512; i++) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(one[i]);
  char field[8];
  std::snprintf(field, sizeof field, "%06o", static_cast<int>(sum));
  // Replaces the six digits alone and keeps the NUL and space the writer put after them. Six
  // digits suffice, as 512 * 255 = 130560 is below 8^6 = 262144.
  one.replace(148, 6, field, 6);
  StringSource src(one);
  Reader r(src);
  auto h = r.Next();
  ASSERT_TRUE(h && *h) << (h ? "end" : h.error().Message());
  EXPECT_EQ((*h)->size, 8589934591);
  // After the header the stream has just the two end blocks, 1024 bytes. They are taken as body,
  // and then the source runs dry far short of the claimed size.
  auto body = r.ReadAll();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Message(), "unexpected EOF");
}

TEST(GzipTest, RoundTripsAndInteroperates) {
  QO_REQUIRE_PEER(gzip_path, "gzip");
  std::string data;
  for (int i = 0; i < 20000; i++) data += "line " + std::to_string(i) + "\n";
  auto gz = Gzip(data);
  ASSERT_TRUE(gz);
  EXPECT_LT(gz->size(), data.size() / 3);
  // Byte 9 of a gzip header names the operating system, and 255 means unknown. With this byte and
  // the four time bytes fixed, the header does not vary with the machine or the moment.
  EXPECT_EQ(static_cast<unsigned char>((*gz)[9]), 255) << "OS byte as Go writes it";
  EXPECT_EQ(gz->substr(4, 4), std::string(4, '\0')) << "no time in the header";
  EXPECT_THAT(Gunzip(*gz), IsOkAndHolds(data));
  EXPECT_THAT(Gzip(data), IsOkAndHolds(*gz)) << "deterministic";
  TempFile f(*gz);
  EXPECT_EQ(Shell("gzip -dc " + f.path()), data);

  // Streams produced by gzip(1), including concatenated members.
  TempFile plain(data);
  // gzip allows several complete members in a row, so the decoder must go on after the first
  // trailer and return the text twice.
  std::string two = Shell("gzip -c " + plain.path()) + Shell("gzip -c " + plain.path());
  EXPECT_THAT(Gunzip(two), IsOkAndHolds(data + data));

  auto cut = Gunzip(gz->substr(0, gz->size() / 2));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "unexpected EOF");
  auto junk = Gunzip("not gzip at all");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().Message().starts_with("gzip: ")) << junk.error().Message();
}

TEST(GzipTest, PullCompressionMatchesTheWriter) {
  std::string data;
  // 7919 shares no factor with 1000, so the numbers run through 1000 different values before
  // repeating: 0, 919, 838 and so on. The input is compressible but not trivial, and the same on
  // each run.
  for (int i = 0; i < 50000; i++) data += "row " + std::to_string(i * 7919 % 1000) + "\n";
  for (int level : {1, 6, 9}) {
    SCOPED_TRACE(level);
    StringSource in(data);
    GzipCompressSource src(in, level);
    std::string out;
    char buf[1000];  // small reads: the compressor must resume across them
    for (;;) {
      auto n = src.Read(buf);
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) break;
      out.append(buf, *n);
    }
    auto want = Gzip(data, level);
    ASSERT_TRUE(want);
    EXPECT_EQ(out, *want);
  }
  // Empty input still compresses to a stream with a header and a trailer. The first Read must
  // deliver it, because a result of 0 would mean the end.
  StringSource empty("");
  GzipCompressSource src(empty);
  char buf[100];
  auto n = src.Read(buf);
  ASSERT_TRUE(n);
  auto want = Gzip("");
  ASSERT_TRUE(want);
  EXPECT_EQ(std::string(buf, *n), *want);
}

TEST(GzipTest, TarThroughGzipStreams) {
  StringSink sink;
  GzipWriter gz(sink);
  Writer w(gz);
  ASSERT_TRUE(w.WriteHeader(H(kTypeReg, "a", 0644, 3)));
  ASSERT_TRUE(w.Write("abc"));
  // Close the tar writer first: its two end blocks still have to pass through gz, whose own Close
  // then finishes the compressed stream.
  ASSERT_TRUE(w.Close());
  ASSERT_TRUE(gz.Close());
  StringSource src(sink.data());
  GzipReader gr(src);
  Reader r(gr);
  auto h = r.Next();
  ASSERT_TRUE(h && *h);
  EXPECT_EQ((*h)->name, "a");
  EXPECT_THAT(r.ReadAll(), IsOkAndHolds("abc"));
  EXPECT_THAT(r.Next(), IsOkAndHolds(testing::Eq(std::nullopt)));
}

TEST(GzipParallelTest, ValidDeterministicAndOnePassWhenSmall) {
  std::string text;
  // The text is a little over 1 MiB, so 64 KiB chunks give 16 full ones and a partial last one of
  // at least 12345 bytes.
  for (int i = 0; text.size() < (1 << 20) + 12345; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of text\n";
  auto a = GzipParallel(text, 1, 64 << 10, 4);
  auto b = GzipParallel(text, 1, 64 << 10, 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);  // threads do not change the bytes
  auto back = Gunzip(*a);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, text);
  // Input this short must take the one-pass route and match plain Gzip byte for byte.
  auto small = GzipParallel("hello", 1);
  auto one = Gzip("hello", 1);
  ASSERT_TRUE(small && one);
  EXPECT_EQ(*small, *one);
  auto empty = GzipParallel("", 1);
  ASSERT_TRUE(empty);
  auto none = Gunzip(*empty);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

// A stream held in pieces compresses to the bytes of its concatenation,
// wherever the pieces end (inside a chunk, inside the window before one, on
// a chunk boundary) and with empty pieces among them.
TEST(GzipParallelTest, PiecesGiveTheBytesOfTheirConcatenation) {
  std::string text;
  for (int i = 0; text.size() < (300 << 10) + 777; ++i) text += "doc " + std::to_string(i * 104729 % 9973) + "\n";
  const size_t chunk = 64 << 10;
  struct Case {
    std::string label;
    std::vector<size_t> cuts;  // offsets where a new piece starts
  };
  // Cuts must not decrease, since each piece's length is cut - from in unsigned arithmetic; equal
  // cuts give an empty piece. The list 0, 0, 1, 2, 2, 65537, 65537 yields lengths 0, 0, 1, 1, 0,
  // 65535, 0 and then the rest. In the window case, 2 * chunk - 32768 + 5 = 98309 lies five bytes
  // into the 32 KiB before the chunk that starts at 131072.
  const std::vector<Case> cases = {
      {"one piece", {}},
      {"cut inside a chunk", {1000, 70000}},
      {"cut inside the window before a chunk", {chunk - 100, 2 * chunk - 32768 + 5}},
      {"cut on chunk boundaries", {chunk, 2 * chunk, 3 * chunk}},
      {"empty pieces and tiny ones", {0, 0, 1, 2, 2, chunk + 1, chunk + 1}},
      {"a piece per 4 KiB", [] {
         std::vector<size_t> v;
         for (size_t at = 4096; at < (300 << 10); at += 4096) v.push_back(at);
         return v;
       }()},
  };
  auto want = GzipParallel(text, 1, chunk, 3);
  ASSERT_TRUE(want);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string_view> pieces;
    size_t from = 0;
    for (size_t cut : c.cuts) {
      pieces.push_back(std::string_view(text).substr(from, cut - from));
      from = cut;
    }
    // Adds what follows the last cut, so the pieces together cover the whole text; without cuts
    // this is the single piece.
    pieces.push_back(std::string_view(text).substr(from));
    auto got = GzipParallel(std::span<const std::string_view>(pieces), 1, chunk, 3);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, *want);
  }
  // A list without pieces must equal the empty string's output, which is itself a complete gzip
  // stream.
  std::vector<std::string_view> none;
  auto empty = GzipParallel(std::span<const std::string_view>(none), 1);
  ASSERT_TRUE(empty);
  EXPECT_THAT(GzipParallel("", 1), IsOkAndHolds(*empty));
}

}  // namespace
}  // namespace qo::tar
