// Platform pieces under the host utilities: address parsing, files opened without following
// links, the dump stream and the XML adapter.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fm_trapfaultapi/platform/ovix_os_files.h"
#include "fm_trapfaultapi/platform/ovix_os_stream.h"
#include "fm_trapfaultapi/platform/snmp_ip_address.h"
#include "fm_trapfaultapi/platform/xml_adapter.h"
#include "test_support.h"

TEST(IpAddress, CanonicalTextAndVersion) {
  const struct {
    const char* text;
    bool valid;
    IpAddress::version_type version;
    const char* printable;
  } kCases[] = {
      {"10.0.0.1", true, IpAddress::version_ipv4, "10.0.0.1"},
      {"0:0:0:0:0:0:0:1", true, IpAddress::version_ipv6, "::1"},
      {"2001:DB8::A", true, IpAddress::version_ipv6, "2001:db8::a"},
      {"010.0.0.1", false, IpAddress::version_ipv4, ""},  // no octal or ambiguous parts
      {"10.0.0.1:80", false, IpAddress::version_ipv4, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const IpAddress a(c.text);
    EXPECT_EQ(a.valid(), c.valid);
    // The version is compared for valid addresses alone; the value in the invalid rows is a
    // filler.
    if (c.valid) {
      EXPECT_EQ(a.get_ip_version(), c.version);
    }
    EXPECT_EQ(a.get_printable(), c.printable);
  }
  // The first part of the address lands in the highest byte: 10, 1, 2, 3 become 0A, 01, 02, 03.
  EXPECT_EQ(IpAddress("10.1.2.3").ipv4Number(), 0x0A010203u);
  // The cast gives the null a definite pointer type, so the constructor taking text is the one
  // tested.
  EXPECT_FALSE(IpAddress(static_cast<const char*>(nullptr)).valid());
  // Two invalid addresses compare unequal even with the same text, so equality cannot be used to
  // look for a bad address.
  EXPECT_NE(IpAddress("bad"), IpAddress("bad"));
}

TEST(OvixOsFopen, ExclusiveAndNoFollow) {
  fmtest::TempDir tmp;
  const std::string target = tmp.write("target", "keep");
  const std::string link = tmp.file("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // Clearing errno makes sure that the ELOOP checked below was set by this open and is not a
  // leftover.
  errno = 0;
  EXPECT_EQ(OVIX_OS::fopen(link.c_str(), "w", "UTF-8"), nullptr);  // a final link is not followed
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(OVIX_OS::fopen(target.c_str(), "wx", "UTF-8"), nullptr);  // exclusive: exists already
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(OVIX_OS::fopen(target.c_str(), "r", "GB2312"), nullptr);  // unsupported charset
  EXPECT_EQ(OVIX_OS::fopen(target.c_str(), "q", "UTF-8"), nullptr);
  // The target still holds its text, which shows that none of the refused opens truncated it, not
  // even the "w" open through the link.
  EXPECT_EQ(fmtest::readFile(target), "keep");

  std::FILE* f = OVIX_OS::fopen(tmp.file("new").c_str(), "wx", "UTF-8");
  ASSERT_NE(f, nullptr);
  std::fputs("made", f);
  std::fclose(f);
  EXPECT_EQ(fmtest::readFile(tmp.file("new")), "made");
  EXPECT_EQ(OVIX_OS::unlink(tmp.file("new").c_str(), "UTF-8"), 0);
  EXPECT_EQ(OVIX_OS::mkdir(tmp.file("d").c_str(), 0700, "UTF-8"), 0);
  // The directory was made by the call before, so the second attempt reports failure instead of
  // accepting the existing one.
  EXPECT_EQ(OVIX_OS::mkdir(tmp.file("d").c_str(), 0700, "UTF-8"), -1);
}

TEST(UTF8_ofstream, AppendTruncateAndLinks) {
  fmtest::TempDir tmp;
  const std::string file = tmp.write("f.txt", "old\n");
  {
    // The inner scope destroys the stream, which flushes and closes it before the file is read
    // back.
    UTF8_ofstream out(file.c_str(), 10, 64);  // output | append
    ASSERT_TRUE(out.is_open());
    out << "new\n";
  }
  EXPECT_EQ(fmtest::readFile(file), "old\nnew\n");
  {
    UTF8_ofstream out(file.c_str(), 2, 64);  // output only: truncated
    out << "only\n";
  }
  EXPECT_EQ(fmtest::readFile(file), "only\n");

  const std::string link = tmp.file("link.txt");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  UTF8_ofstream viaLink(link.c_str(), 10, 64);
  // The append mode that worked on the plain file is refused through a link. The stream then fails
  // on writing, and the target keeps its text.
  EXPECT_FALSE(viaLink.is_open());
  viaLink << "lost";
  EXPECT_FALSE(viaLink.good());
  EXPECT_EQ(fmtest::readFile(file), "only\n");
}

TEST(CSAsnXMLAdapter, RelativeNamesOwnershipAndErrors) {
  fmtest::TempDir tmp;
  tmp.write("t.xml", "<commini><area name='a'><desc name='d'><para name='1' value='v'/></desc></area></commini>");
  CSAsnXMLAdapter adapter(tmp.path());
  // The name is relative and is looked up under the directory given to the constructor, not under
  // the working directory.
  ASSERT_EQ(adapter.HandleXML(1, "t.xml", nullptr), 0);
  // Passing false lends the parsed tree: the adapter keeps ownership, and a later call can still
  // hand out the same object.
  CSCommIniWrap* kept = adapter.GetCppWrap(false);  // still the adapter's
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(kept->GetAreaCount(), 1);
  EXPECT_STREQ(kept->GetAreaByIndex(0)->GetName(), "a");
  EXPECT_EQ(kept->GetAreaByIndex(1), nullptr);
  EXPECT_EQ(kept->GetAreaByIndex(-1), nullptr);
  const CSPara* para = kept->GetAreaByIndex(0)->GetDescByIndex(0)->GetParaByIndex(0);
  ASSERT_NE(para, nullptr);
  EXPECT_STREQ(para->GetValue(), "v");

  // Passing true moves ownership to the caller. The pointer is the one lent before, and the
  // adapter then holds nothing, so the next request gives null.
  CSCommIniWrap* owned = adapter.GetCppWrap(true);
  EXPECT_EQ(owned, kept);
  EXPECT_EQ(adapter.GetCppWrap(true), nullptr);  // handed over once
  // The caller now owns the tree and has to release it through its own Delete method.
  owned->Delete();

  // The first row names a file that parses under mode 1, so only the mode can make it fail. The
  // messages end with the file name as it was passed.
  const struct {
    int mode;
    const char* file;
    const char* log;
  } kCases[] = {
      {2, "t.xml", "CSAsnXMLAdapter::HandleXML: unknown mode: t.xml\n"},
      {1, "missing.xml", "CSAsnXMLAdapter::HandleXML: cannot open the file: missing.xml\n"},
      {1, "", "CSAsnXMLAdapter::HandleXML: no file: \n"},
      {1, ".", "CSAsnXMLAdapter::HandleXML: not a regular file: .\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    std::ostringstream log;
    EXPECT_EQ(adapter.HandleXML(c.mode, c.file, &log), -1);
    EXPECT_EQ(log.str(), c.log);
    // A failed parse must not leave a tree behind for the caller to pick up.
    EXPECT_EQ(adapter.GetCppWrap(false), nullptr);
  }
}
