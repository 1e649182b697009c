// ACL and extended-attribute records: escaping, record text both ways with every parsing
// error, comparison, wire values, and reading and writing real files in a temp dir.
#include "engine/eas_acls/eas_acls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <set>

#include "engine/core/errors.h"
#include "engine/core/log_capture_test_util.h"
#include "engine/core/test_support.h"
#include "engine/core/time.h"
#include "engine/meta/manager.h"
#include "engine/meta/stdattr.h"
#include "process.h"

namespace vantrel::engine::eas_acls {
namespace {

using engine::testing::ix;
using vantrel::testing::run_program;
using vantrel::testing::TempDir;
using vantrel::testing::write_file;

// Runs the command through a shell, so pipes and && work. A non-zero status records a test failure
// with the command and its error output, but the caller still gets whatever was printed and
// carries on.
std::string sh(const std::string& command) {
  auto r = run_program("/bin/sh", {"-c", command});
  EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
  return r.out;
}

// The header line is needed for parsing, but the index it names is dropped here; only the lists
// are handed back.
std::shared_ptr<const AccessControlLists> acl_of(std::string_view record) {
  return AccessControlLists::from_record(record).second;
}

TEST(AclQuote, RoundTripsOddBytesAndLeavesOrdinaryNamesAlone) {
  // A space inside a name, a lone dot and non-ASCII letters come through unchanged.
  for (std::string name : {"report.txt", ".", "a b/c d", "user.comment", "ünï"}) EXPECT_EQ(acl_quote(name), name);
  // All 256 byte values in one name, so newline, equals sign, backslash and NUL are covered
  // together. It starts with NUL and ends with 0xff.
  std::string every;
  for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
  // The literal four characters \101 must come back as themselves and not as the letter A, which
  // is what octal 101 would decode to, so a backslash has to be escaped too. The last name is
  // given its length of 5 because a plain C string would end at the NUL.
  for (const std::string& name : {std::string("a\nb=c\\d"), std::string("#x "), std::string(" lead"), every,
                                  std::string("\\101"), std::string("nul\0x", 5)}) {
    // What a quoted name must keep to for records to parse: one line per record line, an equals
    // sign only between name and value, no leading hash that would read as a header or comment,
    // and no outer spaces that trimming would lose.
    const std::string q = acl_quote(name);
    EXPECT_EQ(q.find('\n'), std::string::npos);
    EXPECT_EQ(q.find('='), std::string::npos);
    EXPECT_NE(q.front(), '#');
    EXPECT_NE(q.front(), ' ');
    EXPECT_NE(q.back(), ' ');
    EXPECT_EQ(acl_unquote(q), name);
  }
  // An escape needs three octal digits: these have none, two, and a 9 that is not octal. The last
  // has three, but octal 400 is 256, one more than a byte can hold.
  for (const char* bad : {"a\\", "a\\12", "a\\9xx", "\\400"}) EXPECT_THROW(acl_unquote(bad), meta::ParsingError) << bad;
}

TEST(AclRecord, TextRoundTrip) {
  // The escape \075 is octal for 61, the equals sign, so the header names the file a=b in the
  // folder dir.
  const std::string text =
      "# file: dir/a\\075b\n"
      "user::rwx\n"
      "user:alice:r--\n"
      "user:4321:-w-\n"
      "group::r-x\n"
      "group:staff:--x\n"
      "mask::rwx\n"
      "other::---\n"
      "default:user::rwx\n"
      "default:group::r-x\n"
      "default:other::---\n";
  auto [index, acl] = AccessControlLists::from_record(text);
  EXPECT_EQ(index, (Index{"dir", "a=b"}));
  ASSERT_TRUE(acl->access());
  // Ten entry lines follow the header; the three with the default: prefix go to the other list,
  // which leaves seven here.
  ASSERT_EQ(acl->access()->size(), 7u);
  // The parser looks nothing up: a word is kept as a name without an id, and digits, as in the
  // next entry, as an id without a name.
  EXPECT_EQ((*acl->access())[1].owner, (AclOwner{std::nullopt, "alice"}));
  EXPECT_EQ((*acl->access())[2].owner, (AclOwner{4321, std::nullopt}));
  // Read counts 4, write 2 and execute 1, so -w- is 2.
  EXPECT_EQ((*acl->access())[2].perms, 2);
  // Exact equality means the order of the entries and the escaping in the header survive as well
  // as the permissions.
  EXPECT_EQ(acl->to_record(index), text);
  // Comments, blank lines and white space are ignored; the root is ".".
  auto [root, acl2] = AccessControlLists::from_record("# file: .\n  user::rw-  # owner\n\ngroup::r--\nother::r--\n");
  EXPECT_EQ(root, Index{});
  EXPECT_EQ(acl2->to_record({}), "# file: .\nuser::rw-\ngroup::r--\nother::r--\n");
}

TEST(AclRecord, ParsingErrors) {
  struct Case {
    const char* record;
    const char* message;
  };
  // The first header lacks the space after the hash. In wr- the letters are allowed but stand in
  // the wrong places, since each position takes one letter or a dash. The record with two entries
  // lacks other, and three is the least a list can have.
  const Case cases[] = {
      {"#file: a\nuser::rw-\n", "Bad record beginning: #file: a"},
      {"# file: a\nmask:bob:rw-\n", "Type mask of ACL must be one of user or group if qualifier bob is present."},
      {"# file: a\nowner::rw-\n", "Type owner of ACL must be one of user, group, mask or other if qualifier is absent."},
      {"# file: a\nuser::rw\n", "Permission rw in ACLs must be a three characters string made of 'rwx' or dashes."},
      {"# file: a\nuser::wr-\n", "Permission wr- in ACLs must be a three characters string made of 'rwx' or dashes."},
      {"# file: a\nuser:rw-\n", "must have three parts"},
      {"# file: a\nuser::rw-\ngroup::r--\n", "fewer than a valid ACL has"},
      {"# file: a\\9\nuser::rw-\n", "Bad escape sequence"},
  };
  for (const Case& c : cases) {
    // The message is checked as well as the type, by substring, because some expected texts are
    // only part of it. An exception of another type is not caught here and fails the test.
    try {
      AccessControlLists::from_record(c.record);
      ADD_FAILURE() << c.record;
    } catch (const meta::ParsingError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(AclCompare, BasicNamedAndDefaultLists) {
  const std::string head = "# file: a\nuser::rw-\n";
  const std::string tail = "group::r--\nmask::r--\nother::---\n";
  // Puts one named entry between the owner's and the group's, so two lists built this way differ
  // in that entry alone.
  const auto named = [&](const std::string& entry) { return acl_of(head + entry + tail); };
  struct Case {
    std::shared_ptr<const AccessControlLists> left, right;
    bool equal;
    const char* what;
  };
  // Lists made just of user, group and other compare equal even with different permissions,
  // because those bits belong to the file's mode. Once there is a named entry or a default list,
  // tag, qualifier and permissions all count.
  const Case cases[] = {
      {acl_of("# file: a\nuser::rw-\ngroup::r--\nother::---\n"), blank_acl(), true, "basic equals blank"},
      {acl_of("# file: a\nuser::rw-\ngroup::r--\nother::---\n"), acl_of("# file: a\nuser::rwx\ngroup::---\nother::---\n"),
       true, "basic lists say nothing beyond the permission bits"},
      {named("user:alice:r--\n"), blank_acl(), false, "named entry against blank"},
      {named("user:alice:r--\n"), named("user:alice:r--\n"), true, "same name"},
      {named("user:alice:r--\n"), named("user:bob:r--\n"), false, "other name"},
      {named("user:alice:r--\n"), named("user:alice:rw-\n"), false, "other permissions"},
      {named("user:alice:r--\n"), named("group:alice:r--\n"), false, "other tag"},
      {named("user:1001:r--\n"), named("user:1001:r--\n"), true, "same id"},
      {named("user:1001:r--\n"), named("user:1002:r--\n"), false, "other id"},
      {named("user:1001:r--\n"), named("user:alice:r--\n"), false, "id against name"},
      {acl_of(head + tail + "default:user::rwx\ndefault:group::r-x\ndefault:other::---\n"),
       acl_of(head + tail + "default:user::rwx\ndefault:group::r-x\ndefault:other::r--\n"), false,
       "default lists differ"},
      {acl_of(head + tail + "default:user::rwx\ndefault:group::r-x\ndefault:other::---\n"), acl_of(head + tail),
       false, "default list against none"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.left->equals(*c.right), c.equal) << c.what;
  // A name on the left decides by name, whatever the ids.
  AccessControlLists from_file({{{'U', {}, 6}, {'u', AclOwner{1001, "alice"}, 4}, {'G', {}, 4}, {'M', {}, 4}, {'O', {}, 0}}},
                               {});
  // The left entry has both id 1001 and the name alice, as a list read from disk does for a known
  // user. The right one has the name without an id, and the name is enough.
  EXPECT_TRUE(from_file.equals(*named("user:alice:r--\n")));
  // The id is 1001 on both sides and the permissions agree, yet a left entry without a name does
  // not match a right one that has a name.
  EXPECT_FALSE(named("user:1001:r--\n")->equals(from_file));
  // Comparing with a record of another kind answers false instead of throwing.
  EXPECT_FALSE(from_file.equals(*blank_ea()));
}

TEST(EaRecord, TextRoundTripAndErrors) {
  // The binary value starts with NUL and holds a newline and an equals sign, so its length is
  // given explicitly. The attributes are listed here out of name order on purpose of the check
  // below, which expects them sorted.
  ExtendedAttributes ea({{"user.empty", ""}, {"user.bin", std::string("\0\xff\n=x", 5)}, {"user.a=b c", "v"}});
  const std::string text = ea.to_record({"d", "f"});
  // The prefix 0s marks base64: the bytes 00 ff 0a 3d 78 become AP8KPXg=, and v becomes dg==. An
  // empty value is written as the bare name with no equals sign. In the first name the equals sign
  // is escaped while the inner space stays.
  EXPECT_EQ(text, "# file: d/f\nuser.a\\075b c=0sdg==\nuser.bin=0sAP8KPXg=\nuser.empty\n");
  auto [index, back] = ExtendedAttributes::from_record(text);
  EXPECT_EQ(index, (Index{"d", "f"}));
  EXPECT_TRUE(back->equals(ea));
  EXPECT_FALSE(back->equals(*blank_ea()));

  struct Case {
    const char* record;
    const char* message;
  };
  // Unlike ACL records, which allow comments, these refuse a hash after the first line.
  // Hexadecimal values, marked 0x, are refused as well.
  const Case cases[] = {
      {"# fil: a\nuser.x=0sdg==\n", "Bad record beginning: # fil: a"},
      {"# file: a\n# user.x\n", "Only the first line of a record can start with a hash: # user.x."},
      {"# file: a\nuser.x=0xff\n", "Currently only base64 encoding supported"},
      {"# file: a\nuser.x=0sd!==\n", "Invalid base64"},
  };
  for (const Case& c : cases) {
    try {
      ExtendedAttributes::from_record(c.record);
      ADD_FAILURE() << c.record;
    } catch (const meta::ParsingError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(WireValue, RecordsSurviveAtBothApiLevels) {
  engine::testing::ScopedGlobals g;
  auto acl = acl_of("# file: a\nuser::rw-\nuser:alice:r--\nuser:7:r--\ngroup::r--\nmask::r--\nother::---\n"
                    "default:user::rwx\ndefault:group::---\ndefault:other::---\n");
  ExtendedAttributes ea({{"user.x", std::string("\0y", 2)}, {"user.e", ""}});
  std::set<std::string> tags;
  // Each value is made and read back under the same level, since the level decides the form it
  // takes.
  for (int level : {200, 201}) {
    globals().api_version.actual = level;
    tags.insert(acl->to_value().get<Record>().tag);
    auto acl_back = AccessControlLists::from_value(acl->to_value());
    // Comparing the record text covers each entry in order: the one known by name, the one known
    // by id 7, and the default list.
    EXPECT_EQ(acl_back->to_record({"a"}), acl->to_record({"a"})) << level;
    auto ea_back = ExtendedAttributes::from_value(ea.to_value());
    EXPECT_EQ(ea_back->attrs(), ea.attrs()) << level;
  }
  EXPECT_EQ(tags.size(), 2u);  // the older protocol's kind at level 200
  // The level is still 201 here. An ACL's value is refused by the attribute reader instead of
  // being taken for an empty set.
  EXPECT_THROW(ExtendedAttributes::from_value(acl->to_value()), ValueTypeError);
}

TEST(WinAclRecord, TwoLinesWithTheDescriptor) {
  struct Case {
    const char* record;
    Index index;
    const char* sddl;  // null: a parsing error with this text in place of the descriptor
  };
  // A record is exactly a header and one descriptor line. An empty second line is accepted, while
  // a missing second line, a third line or a second space after the hash is an error.
  const Case cases[] = {
      {"# file: a/b\nO:BAG:SYD:PAI(A;;FA;;;SY)\n", {"a", "b"}, "O:BAG:SYD:PAI(A;;FA;;;SY)"},
      {"# file: .\n\n", {}, ""},  // a descriptor that could not be read
      {"#  file: a\nO:BA\n", {}, nullptr},
      {"# file: a\n", {}, nullptr},
      {"# file: a\nO:BA\nG:SY\n", {}, nullptr},
  };
  for (const Case& c : cases) {
    if (!c.sddl) {
      EXPECT_THROW(WinAccessControlLists::from_record(c.record), meta::ParsingError) << c.record;
      continue;
    }
    auto acl = WinAccessControlLists::from_record(c.record);
    EXPECT_EQ(acl->index(), c.index);
    EXPECT_EQ(acl->sddl(), c.sddl);
    EXPECT_EQ(acl->to_record(), c.record);
    // The value carries the index along with the descriptor, or the header could not be rebuilt
    // from it.
    EXPECT_EQ(WinAccessControlLists::from_value(acl->to_value())->to_record(), c.record);
  }
  EXPECT_EQ(blank_win_acl({"x"})->to_record(), "# file: x\n\n");
  EXPECT_TRUE(blank_win_acl({"x"})->equals(*blank_win_acl({"x"})));
  EXPECT_EQ(win_security(), nullptr);  // no descriptors on this system
}

// --- real files ----------------------------------------------------------------------------

class LocalFiles : public ::testing::Test {
 protected:
  RPath path(const std::string& name) const { return RPath(nullptr, dir_ / name); }
  TempDir dir_;
  engine::testing::ScopedGlobals globals_;
};

TEST_F(LocalFiles, AclOfAFileWithANamedUserAndADirectoryWithADefault) {
  write_file(dir_ / "f", "x");
  ::chmod((dir_ / "f").c_str(), 0640);
  // With just mode bits on the file there is no ACL attribute to find, so read_acl answers with
  // the blank ACL without asking libacl.
  EXPECT_TRUE(read_acl(path("f"))->is_basic());
  sh("setfacl -m u:daemon:r-- " + dir_ / "f");
  // setfacl adds the mask itself: the union of the named user's r-- and the group's r--. The user
  // appears by name because reading looks up the name for each id.
  EXPECT_EQ(read_acl(path("f"))->to_record({"f"}),
            "# file: f\nuser::rw-\nuser:daemon:r--\ngroup::r--\nmask::r--\nother::---\n");

  ::mkdir((dir_ / "d").c_str(), 0755);
  // The -d option touches the default list alone. The directory's access list stays plain, so the
  // default list by itself must make the ACL non-basic.
  sh("setfacl -d -m u::rwx,g::r-x,o::---,u:bin:rwx " + dir_ / "d");
  auto dacl = read_acl(path("d"));
  EXPECT_FALSE(dacl->is_basic());
  ASSERT_TRUE(dacl->default_acl());

  // Written to fresh files, getfacl sees the same lists.
  write_file(dir_ / "g", "y");
  ::chmod((dir_ / "g").c_str(), 0640);
  ::mkdir((dir_ / "e").c_str(), 0755);
  // The last argument asks for named entries to go through the owner map even when they hold an
  // id.
  write_acl(path("g"), *read_acl(path("f")), true);
  write_acl(path("e"), *dacl, true);
  // Drops the first line, which names the file, so that the output for two different files can be
  // compared as a whole.
  const auto facl = [&](const std::string& name) { return sh("cd " + dir_.path() + " && getfacl -p " + name + " | tail -n +2"); };
  EXPECT_EQ(facl("g"), facl("f"));
  EXPECT_EQ(facl("e"), facl("d"));

  // A basic ACL written over an extended one takes the named entries away; a directory
  // without a default list loses its default ACL.
  write_acl(path("g"), *blank_acl(), true);
  // Having no entries to set, write_acl builds the access list from the mode bits and then deletes
  // the directory's default list.
  write_acl(path("e"), *blank_acl(), true);
  EXPECT_TRUE(read_acl(path("g"))->is_basic());
  EXPECT_TRUE(read_acl(path("e"))->is_basic());

  // Symbolic links carry no ACL; a vanished file is noted and has no list.
  ::symlink("f", (dir_ / "l").c_str());
  // The link points to f, which still has its named entry; a basic answer shows that the link was
  // not followed.
  EXPECT_TRUE(read_acl(path("l"))->is_basic());
  // Made while the file exists, so read_acl gets past its own existence check and meets the
  // missing file only when it asks the system.
  RPath gone = path("f");
  ::unlink((dir_ / "f").c_str());
  engine::testing::LogCapture log(3);
  // No list at all, as opposed to an exception: a missing file must not end the reading of the
  // others.
  EXPECT_FALSE(read_acl(gone)->access());
  EXPECT_NE(log.text().find("Unable to read ACL from path " + gone.str()), std::string::npos) << log.text();
}

// Attributes are written before the ACL, and the ACL write trusts what the attribute write
// listed only for that same file.
TEST_F(LocalFiles, ABasicAclAfterTheAttributesClearsWhateverExtendedAclTheFileHolds) {
  // A new file in a folder with a default ACL inherits extended entries.
  ::mkdir((dir_ / "d").c_str(), 0755);
  sh("setfacl -d -m u::rwx,g::r-x,o::---,u:bin:rwx " + dir_ / "d");
  write_file(dir_ / "d/new", "x");
  // Stops here if the folder passed nothing on, because the checks below would then succeed
  // without testing anything.
  ASSERT_FALSE(read_acl(path("d/new"))->is_basic());
  RPath inherited = path("d/new");
  // Leaves the system's attributes in place but remembers their names. The write_acl that follows
  // finds the access ACL among them and so does not skip its work.
  write_ea(inherited, *blank_ea());
  write_acl(inherited, *blank_acl(), true);
  EXPECT_TRUE(read_acl(path("d/new"))->is_basic());

  // A file with none listed first, then another with an extended ACL renamed to its name.
  write_file(dir_ / "x", "x");
  RPath plain = path("x");
  // This leaves a remembered listing for the path x that holds no ACL names, tied to the inode and
  // device of the present file.
  write_ea(plain, *blank_ea());
  write_file(dir_ / "y", "y");
  sh("setfacl -m u:daemon:r-- " + dir_ / "y");
  // The path stays the same while the inode changes, so the remembered listing no longer describes
  // the file there.
  ASSERT_EQ(::rename((dir_ / "y").c_str(), (dir_ / "x").c_str()), 0);
  // The new path object carries the other inode. write_acl therefore sets the listing aside and
  // asks the system; matching by path alone would leave the entry for daemon in place.
  write_acl(path("x"), *blank_acl(), true);
  EXPECT_TRUE(read_acl(path("x"))->is_basic());

  // A file without an extended ACL keeps none, and one given a list gets it.
  write_file(dir_ / "z", "z");
  RPath fresh = path("z");
  write_ea(fresh, *blank_ea());
  // The remembered listing shows no ACL, and there are no entries to set, so write_acl returns
  // without writing.
  write_acl(fresh, *blank_acl(), true);
  EXPECT_TRUE(read_acl(path("z"))->is_basic());
  write_ea(fresh, *blank_ea());
  // The listing again says that the file has no ACL, but that shortcut applies only when there are
  // no entries to set, so the list is written.
  write_acl(fresh, *acl_of("# file: z\nuser::rw-\nuser:daemon:r--\ngroup::r--\nmask::r--\nother::r--\n"), true);
  EXPECT_FALSE(read_acl(path("z"))->is_basic());
}

TEST_F(LocalFiles, UnknownAclNamesAreDroppedWithOneWarningOrEndTheSession) {
  write_file(dir_ / "f", "x");
  // Three kinds of named entry: a name the system lacks, a name it knows, and a bare id.
  const auto acl = acl_of("# file: f\nuser::rw-\nuser:no_such_user_vt:r--\nuser:daemon:rw-\nuser:4321:r--\n"
                          "group::r--\nmask::rw-\nother::---\n");
  engine::testing::LogCapture log(3);
  write_acl(path("f"), *acl, true);
  // The second write drops the same entry again. Dropped names are remembered for the whole
  // process, so this name must not be dropped by an earlier test either, or the first warning
  // would be missing here.
  write_acl(path("f"), *acl, true);
  const std::string warning = "ACL name no_such_user_vt not found on system, dropping entry.";
  const std::string text = log.text();
  EXPECT_NE(text.find(warning), std::string::npos) << text;
  // The first and the last occurrence are at the same place, so there is exactly one.
  EXPECT_EQ(text.find(warning), text.rfind(warning)) << "warned twice";
  const std::string got = sh("getfacl -p -n " + dir_ / "f");
  EXPECT_NE(got.find("user:4321:r--"), std::string::npos) << got;  // numeric ids are kept
  EXPECT_NE(got.find("user:1:rw-"), std::string::npos) << got;     // daemon by its id here
  EXPECT_EQ(got.find("no_such"), std::string::npos);

  // Now the unmapped name is fatal while the list is still being built, before anything is set on
  // the file.
  globals().never_drop_acls = true;
  try {
    write_acl(path("f"), *acl, true);
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_NE(std::string(e.what()).find("--never-drop-acls specified but cannot map ACL name no_such_user_vt"),
              std::string::npos);
  }
}

TEST_F(LocalFiles, ExtendedAttributesRoundTripAndSystemNamesAreNeverRecorded) {
  write_file(dir_ / "f", "x");
  write_file(dir_ / "g", "y");
  // Four bytes including a NUL and a newline, which neither a C string nor an unencoded record
  // line could carry.
  const std::string bin("\0\x01\xfe\n", 4);
  ASSERT_EQ(::lsetxattr((dir_ / "f").c_str(), "user.bin", bin.data(), bin.size(), 0), 0);
  ASSERT_EQ(::lsetxattr((dir_ / "f").c_str(), "user.empty", "", 0, 0), 0);
  sh("setfacl -m u:daemon:r-- " + dir_ / "f");  // stored as system.posix_acl_access
  auto ea = read_ea(path("f"));
  // The ACL is listed among the file's attributes too, but read_ea skips names starting with
  // system. so that it is not recorded twice.
  EXPECT_EQ(ea->attrs(), (ExtendedAttributes::Map{{"user.bin", bin}, {"user.empty", ""}}));

  // Written over a file with attributes of its own: those go, the ACL stays.
  ASSERT_EQ(::lsetxattr((dir_ / "g").c_str(), "user.old", "1", 1, 0), 0);
  sh("setfacl -m u:bin:r-- " + dir_ / "g");
  // Goes through the record text on the way, so the binary and the empty value are checked in that
  // form as well.
  write_ea(path("g"), *ExtendedAttributes::from_record(ea->to_record({"g"})).second);
  EXPECT_EQ(read_ea(path("g"))->attrs(), ea->attrs());
  EXPECT_FALSE(read_acl(path("g"))->is_basic());
  // An independent tool reads the result: the four bytes 00 01 fe 0a, an empty value, and no trace
  // of user.old.
  EXPECT_EQ(sh("getfattr --absolute-names -d -e hex " + dir_ / "g" + " | tail -n +2"),
            "user.bin=0x0001fe0a\nuser.empty=0x\n\n");

  ::mkfifo((dir_ / "p").c_str(), 0600);
  // For a pipe read_ea returns the blank set before it asks the system for names.
  EXPECT_TRUE(read_ea(path("p"))->empty());
}

TEST_F(LocalFiles, UnlistableAttributesAreLoggedAndSkippedForAnUnprivilegedUser) {
  ::mkdir((dir_ / "closed").c_str(), 0700);
  ::mkdir((dir_ / "open").c_str(), 0755);
  write_file(dir_ / "closed/f", "x");
  ::chmod(dir_.path().c_str(), 0755);
  // Made before the privileges are dropped, because the folder with mode 0700 cannot be searched
  // afterwards. The object already knows the file exists, so read_ea goes on to the listing and is
  // refused there.
  const RPath f = path("closed/f");
  // The result tells what went wrong: 1 means attributes were returned, 2 that the message was not
  // logged, and 0 that both are as expected.
  const int rc = engine::testing::as_unprivileged(dir_ / "open", [&] {
    engine::testing::LogCapture log(5);
    if (!read_ea(f)->empty()) return 1;
    return log.text().find("Listing extended attributes of path " + f.str() + " produced exception") ==
                   std::string::npos
               ? 2
               : 0;
  });
  EXPECT_EQ(rc, 0);
}

// --- metadata files ----------------------------------------------------------------------

TEST_F(LocalFiles, SessionFilesHoldOnlyNonBasicAclsAndNonEmptyAttributesAndJoinBack) {
  install();
  globals().acls_active = true;
  globals().eas_active = true;
  // The files are compared below as plain text under names without a compression suffix.
  globals().compression = 0;
  globals().api_version.actual = 201;  // level 200 always compresses
  ::mkdir((dir_ / "data").c_str(), 0755);
  const RPath data = path("data");
  const std::int64_t t = 1700000000;
  auto file = [](Index index) {
    AttributeDict d;
    d.type = FileType::reg;
    d.perms = 0644, d.uid = 0, d.gid = 0, d.mtime = 1, d.size = 0;
    return RORPath(std::move(index), d);
  };
  // The first object gets a named entry, the second a basic ACL and one attribute, and the third
  // neither, so each file should end up with a single record.
  std::vector<RORPath> records = {file({"a"}), file({"b"}), file({"c"})};
  records[0].data.acl = acl_of("# file: a\nuser::rw-\nuser:7:r--\ngroup::r--\nmask::r--\nother::---\n");
  records[1].data.acl = acl_of("# file: b\nuser::rw-\ngroup::r--\nother::---\n");
  records[1].data.ea = std::make_shared<ExtendedAttributes>(ExtendedAttributes::Map{{"user.k", "v"}});
  {
    auto w = meta::get_meta_manager(data, true).get_writer("snapshot", t);
    for (const auto& r : records) w->write_object(r);
    // Closed before the files are read, so that what was written is complete.
    w->close();
  }
  const std::string ts = timetostring(static_cast<double>(t));
  // The basic ACL set on b leaves no record, as it says nothing beyond the mode bits.
  EXPECT_EQ(vantrel::testing::read_file(dir_ / ("data/access_control_lists." + ts + ".snapshot")),
            "# file: a\nuser::rw-\nuser:7:r--\ngroup::r--\nmask::r--\nother::---\n");
  EXPECT_EQ(vantrel::testing::read_file(dir_ / ("data/extended_attributes." + ts + ".snapshot")),
            "# file: b\nuser.k=0sdg==\n");

  auto back = collect(*meta::get_meta_manager(data, true).get_metas_at_time(t));
  ASSERT_EQ(back.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Objects without a record in one of the files still come back with a blank ACL or attribute
    // set, not a null pointer.
    ASSERT_TRUE(back[i].data.acl && back[i].data.ea) << i;
    // For b a blank ACL comes back in place of the basic one that was set; the two compare equal.
    EXPECT_TRUE(back[i].data.acl->equals(*records[i].get_acl())) << i;
    EXPECT_TRUE(back[i].data.ea->equals(*records[i].get_ea())) << i;
  }
  // Restricted reading, and an object without a standard record (a damaged file) is skipped.
  auto only_b = collect(*meta::get_meta_manager(data, true).get_metas_at_time(t, {"b"}));
  ASSERT_EQ(only_b.size(), 1u);
  EXPECT_FALSE(only_b[0].data.ea->equals(*blank_ea()));
  // The name 0 sorts before a and matches no object, b has broken base64, and c is sound. Each
  // mistake must cost its own record and leave the later ones readable.
  write_file(dir_ / ("data/extended_attributes." + ts + ".snapshot"),
             "# file: 0\nuser.k=0sdg==\n# file: b\nuser.k=0sbad\n# file: c\nuser.c\n");
  engine::testing::LogCapture log(3);
  back = collect(*meta::get_meta_manager(data, true).get_metas_at_time(t));
  EXPECT_NE(log.text().find("Extended Attributes record of 0 has no standard attribute record"), std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("of type ea due to exception 'Invalid base64"), std::string::npos) << log.text();
  // The damaged record leaves b with blank attributes; the object itself is still returned.
  EXPECT_TRUE(back[1].data.ea->equals(*blank_ea()));
  // The record after the damaged one is still joined to its object.
  EXPECT_EQ(dynamic_cast<const ExtendedAttributes&>(*back[2].data.ea).attrs().count("user.c"), 1u);
}

}  // namespace
}  // namespace vantrel::engine::eas_acls
