// The ACL and extended-attribute metadata kinds (their files, reader and join) and the
// path-record hooks.
#include <functional>

#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/eas_acls/eas_acls.h"
#include "engine/meta/flatfile.h"
#include "engine/meta/stdattr.h"
#include "engine/utils/safe_text.h"

namespace vantrel::engine::eas_acls {

namespace {

// The reader gives the splitter this text without its leading newline, which leaves "# file: ".
// That is the same eight characters as FILE_KEYWORD in records.cpp, which start_line puts at the
// head of a record, so the two must change together or stored metadata can't be read back.
constexpr std::string_view BOUNDARY = "\n# file: ";

// A parsed record: its index and the path record carrying the object.
using Parse = std::function<RORPath(std::string_view record)>;

// Reads "# file: " records; yields path records that carry only the object.
class RecordReader : public Iter<RORPath> {
 public:
  // splitter_ is built from *file_, so file must not be null and file_ has to stay declared before
  // splitter_: members are initialised in the order of their declaration, not in the order of this
  // list.
  RecordReader(std::unique_ptr<File> file, std::string name, Index restrict, std::string kind, Parse parse)
      : file_(std::move(file)), name_(std::move(name)), restrict_(std::move(restrict)), kind_(std::move(kind)),
        parse_(std::move(parse)), splitter_(*file_, BOUNDARY.substr(1)) {}
  // Covers a reader that is dropped before its end, when next() has not closed the file yet. A
  // failing close is swallowed because an exception leaving a destructor would end the process.
  ~RecordReader() override {
    try {
      if (file_) file_->close();
    } catch (...) {
    }
  }

  std::optional<RORPath> next() override {
    // The end of the iteration resets file_, so a further call falls through to nullopt and never
    // touches splitter_, which still refers to the closed file.
    while (file_) {
      std::optional<meta::RecordSplitter::Piece> piece;
      try {
        piece = splitter_.next();
      } catch (const std::exception& e) {
        // A failed read is fatal, unlike a bad record, which costs only itself: after it there is
        // no telling which records are still to come.
        throw FatalError("Metadata file '" + name_ + "' couldn't be read: " + e.what());
      }
      if (!piece) break;
      if (piece->oversized) {
        Log("Metadata file '" + name_ + "' holds a record of more than " + std::to_string(splitter_.cap()) +
                " bytes (" + utils::to_str(piece->bytes.substr(0, 100)) + "); that record is ignored",
            log_level::WARNING);
        // The skipped record is also noted as damage, beyond the warning, and reading goes on with
        // the next piece.
        meta::note_damaged_metadata();
        continue;
      }
      RORPath rp;
      try {
        // Only ParsingError is caught here, so a parse function has to report bad text with that
        // type; any other exception ends the iteration and reaches the caller.
        rp = parse_(piece->bytes);
      } catch (const meta::ParsingError& e) {
        if (!piece->last)  // a damaged last record is dropped silently
          Log(restrict_.empty() ? "Error parsing flat file " + name_ + " of type " + kind_ + " due to exception '" +
                                      e.what() + "', metadata record ignored"
                                : "Error parsing metadata file at given index " +
                                      utils::to_str(index_path(restrict_)) + " due to exception '" + e.what() + "'",
              log_level::WARNING);
        continue;
      }
      // Both tests rely on the records being in ascending index order. With restrict_ {b}, record
      // {a} sorts before it and is skipped, {b} and {b, x} are returned, and {c} lacks the prefix,
      // so the loop ends without reading the rest of the file.
      if (rp.index < restrict_) continue;
      if (!index_has_prefix(rp.index, restrict_)) break;
      return rp;
    }
    // Closing here and not only in the destructor lets a close error reach the caller. If close()
    // throws, file_ stays set and the destructor tries again.
    if (file_) {
      file_->close();
      file_.reset();
    }
    return std::nullopt;
  }

 private:
  std::unique_ptr<File> file_;
  std::string name_;
  Index restrict_;
  std::string kind_;
  Parse parse_;
  meta::RecordSplitter splitter_;
};

// A record longer than any reader takes is not written: the file's other attributes are
// still stored, and the user is told which ones are not.
void append_record(std::string& out, const std::string& record, const RORPath& rp, const char* what) {
  // The limit is inclusive: a record of exactly MAX_RECORD_SIZE bytes is written, and one byte
  // more drops it whole. It is never cut short, as a cut record could parse as a smaller but valid
  // one.
  if (record.size() <= meta::MAX_RECORD_SIZE) {
    out += record;
    return;
  }
  Log(std::string("The ") + what + " of " + utils::to_str(index_path(rp.index)) + " take " +
          std::to_string(record.size()) + " bytes in the metadata, more than the " +
          std::to_string(meta::MAX_RECORD_SIZE) + " a record may hold; they are not stored",
      log_level::WARNING);
}

// Attaches each object to the record of its index; records without one get the blank.
class Joiner : public Iter<RORPath> {
 public:
  using Attach = std::function<void(RORPath& record, const RORPath* object)>;
  Joiner(IterPtr<RORPath> records, IterPtr<RORPath> objects, std::string desc, Attach attach)
      : records_(std::move(records)), objects_(std::move(objects)), desc_(std::move(desc)),
        attach_(std::move(attach)) {
    // Keeps one object read ahead, which next() relies on to compare indexes. Construction
    // therefore already reads from objects and can throw what that iterator throws.
    object_ = objects_->next();
  }

  // A merge of two streams that must both ascend by index. With records a, b, d and objects a, c:
  // a gets its object; b gets the blank, as c is still ahead; at d, object c is behind, so it is
  // reported and skipped, and d gets the blank.
  std::optional<RORPath> next() override {
    std::optional<RORPath> record = records_->next();
    if (!record) return record;
    // An object without a standard record is a damaged repository: reported and skipped, so
    // that the files that are intact can still be restored.
    while (object_ && object_->index < record->index) {
      Log(desc_ + " record of " + utils::to_str(index_path(object_->index)) +
              " has no standard attribute record; it is ignored",
          log_level::WARNING);
      object_ = objects_->next();
    }
    if (object_ && object_->index == record->index) {
      // The pointer is good only during this call, because the next line replaces object_. An
      // attach function has to copy what it wants to keep.
      attach_(*record, &*object_);
      object_ = objects_->next();
    } else {
      attach_(*record, nullptr);
    }
    return record;
  }

 private:
  IterPtr<RORPath> records_, objects_;
  std::optional<RORPath> object_;
  std::string desc_;
  Attach attach_;
};

// The callbacks fit together: append leaves out what the blank can stand for, read turns the text
// back into path records, and join fills the gaps with that blank.
meta::MetaKind acl_kind() {
  meta::MetaKind k;
  k.name = "acl";
  k.desc = "POSIX ACLs";
  k.prefix = "access_control_lists";
  // A setting that has not been decided yet counts as inactive.
  k.is_active = [] { return globals().acls_active.value_or(false); };
  k.append = [](std::string& out, const RORPath& rp) {
    const auto* acl = dynamic_cast<const AccessControlLists*>(rp.data.acl.get());
    // A basic ACL says no more than the permission bits, so no record is written. On reading, join
    // supplies blank_acl(), which equals() treats as the same as any basic ACL.
    if (acl && !acl->is_basic()) append_record(out, acl->to_record(rp.index), rp, "ACL");
  };
  k.read = [](std::unique_ptr<File> file, std::string name, Index restrict) -> IterPtr<RORPath> {
    return std::make_unique<RecordReader>(std::move(file), std::move(name), std::move(restrict), "acl",
                                          [](std::string_view record) {
                                            auto [index, acl] = AccessControlLists::from_record(record);
                                            RORPath rp(std::move(index));
                                            rp.data.acl = std::move(acl);
                                            return rp;
                                          });
  };
  k.join = [](IterPtr<RORPath> records, IterPtr<RORPath> objects) -> IterPtr<RORPath> {
    return std::make_unique<Joiner>(std::move(records), std::move(objects), "POSIX ACLs",
                                    [](RORPath& record, const RORPath* object) {
                                      // Assigned in both cases, so whatever ACL the standard
                                      // record carried is replaced.
                                      record.data.acl = object ? object->data.acl : blank_acl();
                                    });
  };
  return k;
}

meta::MetaKind ea_kind() {
  meta::MetaKind k;
  k.name = "ea";
  k.desc = "Extended Attributes";
  k.prefix = "extended_attributes";
  k.is_active = [] { return globals().eas_active.value_or(false); };
  k.append = [](std::string& out, const RORPath& rp) {
    const auto* ea = dynamic_cast<const ExtendedAttributes*>(rp.data.ea.get());
    // An empty set writes no record and comes back as blank_ea() through join.
    if (ea && !ea->empty()) append_record(out, ea->to_record(rp.index), rp, "extended attributes");
  };
  k.read = [](std::unique_ptr<File> file, std::string name, Index restrict) -> IterPtr<RORPath> {
    return std::make_unique<RecordReader>(std::move(file), std::move(name), std::move(restrict), "ea",
                                          [](std::string_view record) {
                                            auto [index, ea] = ExtendedAttributes::from_record(record);
                                            RORPath rp(std::move(index));
                                            rp.data.ea = std::move(ea);
                                            return rp;
                                          });
  };
  k.join = [](IterPtr<RORPath> records, IterPtr<RORPath> objects) -> IterPtr<RORPath> {
    return std::make_unique<Joiner>(std::move(records), std::move(objects), "Extended Attributes",
                                    [](RORPath& record, const RORPath* object) {
                                      record.data.ea = object ? object->data.ea : blank_ea();
                                    });
  };
  return k;
}

meta::MetaKind win_acl_kind() {
  meta::MetaKind k;
  k.name = "win_acl";
  k.desc = "Windows ACLs";
  k.prefix = "win_access_control_lists";
  k.is_active = [] { return globals().win_acls_active.value_or(false); };
  k.append = [](std::string& out, const RORPath& rp) {
    const auto* acl = dynamic_cast<const WinAccessControlLists*>(rp.data.win_acl.get());
    // The record is rebuilt with rp.index, so its start line names the path being written even if
    // the stored object carries another index. A path without a descriptor still gets a record,
    // made of the start line and an empty line.
    out += acl ? WinAccessControlLists(rp.index, acl->sddl()).to_record() : blank_win_acl(rp.index)->to_record();
  };
  k.read = [](std::unique_ptr<File> file, std::string name, Index restrict) -> IterPtr<RORPath> {
    return std::make_unique<RecordReader>(std::move(file), std::move(name), std::move(restrict), "win_acl",
                                          [](std::string_view record) {
                                            auto acl = WinAccessControlLists::from_record(record);
                                            // The index is taken before acl is moved from on the
                                            // next line.
                                            RORPath rp(acl->index());
                                            rp.data.win_acl = std::move(acl);
                                            return rp;
                                          });
  };
  k.join = [](IterPtr<RORPath> records, IterPtr<RORPath> objects) -> IterPtr<RORPath> {
    return std::make_unique<Joiner>(std::move(records), std::move(objects), "Windows ACLs",
                                    [](RORPath& record, const RORPath* object) {
                                      // This blank carries an index of its own, so it is made for
                                      // each record and not shared like the ACL and attribute
                                      // blanks.
                                      record.data.win_acl = object ? object->data.win_acl : blank_win_acl(record.index);
                                    });
  };
  return k;
}

}  // namespace

void install() {
  // A second run would wrap record_from_value around itself once more and add the three kinds
  // again.
  static bool installed = false;
  if (installed) return;
  installed = true;
  PathRecordHooks& h = path_record_hooks();
  h.read_acl = [](const RPath& rp) -> AttrRecordPtr { return read_acl(rp); };
  h.map_acl = [](const AttrRecordPtr& acl) -> AttrRecordPtr {
    auto lists = std::dynamic_pointer_cast<const AccessControlLists>(acl);
    if (!lists) return acl;
    auto mapped = acl_as_written(lists);
    // acl_as_written hands back the same pointer when no entry changed, and the hook then passes
    // on the record it was given.
    return mapped == lists ? acl : mapped;
  };
  h.read_ea = [](const RPath& rp) -> AttrRecordPtr { return read_ea(rp); };
  h.write_acl = [](const RPath& rp, const AttrRecord& rec, bool map_names) {
    // A record of another type is left alone, with no error.
    if (const auto* acl = dynamic_cast<const AccessControlLists*>(&rec)) write_acl(rp, *acl, map_names);
  };
  h.write_ea = [](const RPath& rp, const AttrRecord& rec) {
    if (const auto* ea = dynamic_cast<const ExtendedAttributes*>(&rec)) write_ea(rp, *ea);
  };
  h.empty_acl = [](const Index&) -> AttrRecordPtr { return blank_acl(); };
  h.empty_ea = [](const Index&) -> AttrRecordPtr { return blank_ea(); };
  h.empty_win_acl = [](const Index& index) -> AttrRecordPtr { return blank_win_acl(index); };
  // win_security() in records.cpp returns null, so the two hooks set in this block keep the value
  // they had. Where there is an object, the lambdas hold a bare pointer to it, so it must outlive
  // the hooks.
  if (WinSecurity* security = win_security()) {
    h.read_win_acl = [security](const RPath& rp) -> AttrRecordPtr {
      return std::make_shared<WinAccessControlLists>(rp.index, security->read(rp));
    };
    h.write_win_acl = [security](const RPath& rp, const AttrRecord& rec) {
      if (const auto* acl = dynamic_cast<const WinAccessControlLists*>(&rec)) security->write(rp, acl->sddl());
    };
  }
  // Copied before the hook is replaced and captured by value; calling through h inside the new
  // lambda would call itself without end. Keys not handled here go to the earlier hook if there is
  // one, and otherwise become a ValueAttrRecord.
  auto previous = h.record_from_value;
  h.record_from_value = [previous](const std::string& key, const Value& v) -> AttrRecordPtr {
    if (key == "acl") return AccessControlLists::from_value(v);
    if (key == "ea") return ExtendedAttributes::from_value(v);
    if (key == "win_acl") return WinAccessControlLists::from_value(v);
    if (previous) return previous(key, v);
    return std::make_shared<ValueAttrRecord>(v);
  };
  meta::add_meta_kind(acl_kind());
  meta::add_meta_kind(ea_kind());
  meta::add_meta_kind(win_acl_kind());
}

}  // namespace vantrel::engine::eas_acls
