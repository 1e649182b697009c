// Copying, comparing and renaming path records.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "engine/core/globals.h"
#include "engine/files/rpath.h"
#include "engine/files/rpath_internal.h"

namespace vantrel::engine {

using detail::conn_text;
namespace ops = detail::ops;

namespace {
// The content of a bound path, or the attached stream of a record.
std::shared_ptr<File> open_for_read(RORPath& rp) {
  // A record that is also a path is opened through the RPath; otherwise as_rpath() gives null and
  // the record's attached stream is the only source of content.
  if (RPath* bound = rp.as_rpath()) return bound->open("rb");
  return rp.open("rb");
}
}  // namespace

// Gives back the close value of the copy. With both ends on one remote connection the work is
// handed over whole; in every other case the content is streamed through this process.
CloseValue copy_reg_file(RORPath& rpin, RPath& rpout, Compression compression) {
  const RPath* in_rp = rpin.as_rpath();
  if (in_rp && in_rp->conn == rpout.conn && !rpout.is_local()) {
    // The owning process copies the whole file in one request.
    CloseValue result = ops::copy_reg_file(rpout.conn, *in_rp, rpout, compression);
    // The request wrote the file without going through rpout, so its record is read again before
    // callers look at it.
    rpout.setdata();
    return result;
  }
  auto in = open_for_read(rpin);
  try {
    return rpout.write_from_fileobj(*in, compression);
  } catch (const OSError& e) {
    // Only ERANGE gets the special message; every other error passes on unchanged.
    if (e.error_number() != ERANGE) throw;
    // This call is counted on not to return: the function has no value to give after it.
    fatal_result_too_large(rpin);
  }
}

void fatal_result_too_large(const RORPath& rpin) {
  log_fatal("'OSError - Result too large' while reading file " + rpin.str() +
            ". If you are using a Mac, this is probably the result of HFS+ filesystem corruption. Please "
            "exclude this file from your backup before proceeding");
}

// Makes rpout the same kind of entry as rpin with the same content, leaving attributes to
// copy_attribs. Only a regular file yields a close value; the other kinds, a missing source and an
// entry that already matches yield nullopt.
std::optional<CloseValue> copy(RORPath& rpin, RPath& rpout, Compression compression) {
  // A missing source means a missing destination. This must come before cmp, which throws when
  // either side does not exist.
  if (!rpin.lstat()) {
    if (rpout.lstat() != FileType::none) rpout.delete_();
    return std::nullopt;
  }
  if (rpout.lstat() != FileType::none) {
    // A regular file is replaced without being compared, because isreg() is tested first; an
    // attached stream is thus still unread when copy_reg_file needs it. Other kinds are kept when
    // cmp finds them equal, and removed otherwise so that the calls below find the name free.
    if (rpin.isreg() || !cmp(rpin, rpout)) rpout.delete_();
    else return std::nullopt;
  }
  switch (rpin.lstat()) {
    case FileType::reg: return copy_reg_file(rpin, rpout, compression);
    case FileType::dir: rpout.mkdir(); break;
    case FileType::sym: {
      const std::string target = rpin.readlink().value_or(std::string());
      if (globals().symlink_perms.value_or(false)) {
        // On systems where links carry permissions, a new link gets 0777 less the umask. For
        // permissions 0755 the umask becomes 0022, and the link comes out as 0755. The umask
        // belongs to the whole process, so it is put back on success and on error alike.
        const mode_t old = ::umask(0777 & ~(rpin.getperms() & 0777));
        try {
          rpout.symlink(target);
        } catch (...) {
          ::umask(old);
          throw;
        }
        ::umask(old);
      } else {
        rpout.symlink(target);
      }
      break;
    }
    case FileType::dev: {
      const DevNums d = rpin.getdevnums();
      rpout.makedev(d.kind, d.major, d.minor);
      break;
    }
    case FileType::fifo: rpout.mkfifo(); break;
    case FileType::sock: rpout.mksock(); break;
    default: throw RPathException("File '" + rpin.repr() + "' has unknown type.");
  }
  return std::nullopt;
}

// Compares type and content only, never owner, mode or times. Directories are equal whatever they
// hold, and links are equal when their targets are.
bool cmp(RORPath& rpin, RORPath& rpout) {
  if (!rpin.lstat()) throw RPathException("File " + rpin.str() + " does not exist");
  if (!rpout.lstat()) throw RPathException("File " + rpout.str() + " does not exist");
  switch (rpin.lstat()) {
    case FileType::reg: {
      if (!rpout.isreg()) return false;
      auto a = open_for_read(rpin);
      auto b = open_for_read(rpout);
      const auto bs = static_cast<std::size_t>(globals().blocksize);
      std::unique_ptr<char[]> buf_a(new char[bs]), buf_b(new char[bs]);
      bool same = true;
      for (;;) {
        const std::size_t na = a->read_into(buf_a.get(), bs);
        const std::size_t nb = b->read_into(buf_b.get(), bs);
        // The counts are compared first, so memcmp looks only at bytes both reads delivered.
        // Differing counts end the comparison as unequal, even if one stream merely returned a
        // short block.
        if (na != nb || std::memcmp(buf_a.get(), buf_b.get(), na) != 0) {
          same = false;
          break;
        }
        // Both counts are zero here, so both streams ended together without a difference.
        if (na == 0) break;
      }
      // Reached for equal and unequal content alike, so a failing close raises an error even when
      // the answer would be false.
      try {
        a->close();
        b->close();
      } catch (const Error& e) {
        throw RPathException(std::string("Error closing file: ") + e.what());
      }
      return same;
    }
    case FileType::dir: return rpout.isdir();
    case FileType::sym: return rpout.issym() && rpin.readlink() == rpout.readlink();
    case FileType::dev: return rpout.isdev() && rpout.data.devnums && rpin.getdevnums() == *rpout.data.devnums;
    case FileType::fifo:
    case FileType::sock: return rpin.lstat() == rpout.lstat();
    default: throw RPathException("File " + rpin.repr() + " has unknown type");
  }
}

namespace {

// rpout's owner and permissions as its record holds them were read from the disk after it
// was written (every caller refreshes it first), so a call that would set what is already
// there is left out. A chown by the super-user clears set-id bits, so permissions are set
// again whenever the owner changed.
bool chown_unless_set(RPath& rpout, std::int64_t uid, std::int64_t gid) {
  // An owner missing from the record never equals a number, so the chown is then made.
  if (rpout.data.uid == uid && rpout.data.gid == gid) return false;
  rpout.chown(uid, gid);
  return true;
}

void chmod_unless_set(RPath& rpout, std::uint32_t perms, bool owner_changed) {
  const auto mask = static_cast<std::uint32_t>(globals().permission_mask);
  // The wanted bits are masked before comparing. With a mask of 0777, a wanted 04755 counts as
  // already set on a file at 0755.
  if (!owner_changed && rpout.data.perms && (*rpout.data.perms & 07777) == (perms & mask)) return;
  rpout.chmod(perms);
}

}  // namespace

// The order matters: owner before permissions, since a chown can clear set-id bits; permissions
// before ACLs, since a chmod can alter an ACL's mask; and the modification time after the writes
// of forks and extended attributes.
void copy_attribs(RORPath& rpin, RPath& rpout) {
  if (!rpout.is_local()) throw InternalError("Function works locally not over '" + conn_text(rpout.conn) + "'.");
  if (rpin.lstat() != rpout.lstat() && !rpin.isspecial())
    throw InternalError("Input '" + rpin.repr() + "' and output '" + rpout.repr() +
                        "' paths must exist likewise, or input be special.");
  const Globals& g = globals();
  bool owner_changed = false;
  if (g.change_ownership.value_or(false)) {
    std::optional<std::pair<std::int64_t, std::int64_t>> owner;
    // When the hook is set it alone decides, and the recorded ids are not a fallback. An empty
    // owner leaves the file's owner untouched.
    if (path_record_hooks().map_owner) owner = path_record_hooks().map_owner(rpin);
    else if (rpin.data.uid && rpin.data.gid) owner.emplace(*rpin.data.uid, *rpin.data.gid);
    if (owner) owner_changed = chown_unless_set(rpout, owner->first, owner->second);
  }
  if (g.eas_write.value_or(false)) rpout.write_ea(rpin.get_ea());
  // Links stop here: mode, ACLs and time are not applied to them.
  if (rpin.issym()) return;
  if (rpin.isreg()) {
    if (g.resource_forks_write.value_or(false) && rpin.has_resource_fork())
      rpout.write_resource_fork(rpin.get_resource_fork());
    if (g.carbonfile_write.value_or(false) && rpin.has_carbonfile()) rpout.write_carbonfile(rpin.get_carbonfile());
  }
  chmod_unless_set(rpout, rpin.getperms(), owner_changed);
  if (g.acls_write.value_or(false)) rpout.write_acl(rpin.get_acl());
  if (!rpin.isdev() && rpin.data.mtime) rpout.setmtime(*rpin.data.mtime);
  if (g.win_acls_write.value_or(false)) rpout.write_win_acl(rpin.get_win_acl());
}

// Unlike copy_attribs, this accepts two entries of different types and uses the recorded ids
// without the owner hook.
void copy_attribs_inc(RORPath& rpin, RPath& rpout) {
  if (!rpin.lstat()) throw RPathException("File " + rpin.str() + " does not exist");
  if (!rpout.lstat()) throw RPathException("File " + rpout.str() + " does not exist");
  const Globals& g = globals();
  bool owner_changed = false;
  if (g.change_ownership.value_or(false) && rpin.data.uid && rpin.data.gid)
    owner_changed = chown_unless_set(rpout, *rpin.data.uid, *rpin.data.gid);
  if (g.eas_write.value_or(false)) rpout.write_ea(rpin.get_ea());
  if (rpin.issym()) return;
  if (rpin.isreg() && rpout.isreg()) {
    if (g.resource_forks_write.value_or(false) && rpin.has_resource_fork())
      rpout.write_resource_fork(rpin.get_resource_fork());
    if (g.carbonfile_write.value_or(false) && rpin.has_carbonfile()) rpout.write_carbonfile(rpin.get_carbonfile());
  }
  // Directory permissions put on something that is not a directory lose their set-id and sticky
  // bits: 02755 becomes 0755.
  if (rpin.isdir() && !rpout.isdir()) chmod_unless_set(rpout, rpin.getperms() & 0777, owner_changed);
  else chmod_unless_set(rpout, rpin.getperms(), owner_changed);
  if (g.acls_write.value_or(false)) rpout.write_acl(rpin.get_acl(), false);
  if (!rpin.isdev() && rpin.data.mtime) rpout.setmtime(*rpin.data.mtime);
}

std::optional<CloseValue> copy_with_attribs(RORPath& rpin, RPath& rpout, Compression compression) {
  auto result = copy(rpin, rpout, compression);
  // With no source, copy has only removed rpout, so there is nothing to set. An entry that copy
  // kept as equal still gets its attributes here.
  if (rpin.lstat() != FileType::none) copy_attribs(rpin, rpout);
  return result;
}

void rename(RPath& source, RPath& dest) {
  if (source.conn != dest.conn && !(source.is_local() && dest.is_local()))
    throw InternalError("Paths " + source.repr() + " and " + dest.repr() + " must be on the same connection");
  // Taken before any branch acts, so dest receives the record source had on entry.
  AttributeDict moved = source.data;
  if (!source.lstat()) {
    if (dest.lstat() != FileType::none) dest.delete_();
  } else if (dest.lstat() != FileType::none && source.data.inode && *source.data.inode != 0 &&
             dest.data.inode == source.data.inode && dest.data.devloc == source.data.devloc) {
    // Both names are links of one file: only the source name has to go.
    Log("Attempt to rename over same inode: from path " + source.str() + " to path " + dest.str(),
        log_level::WARNING);
    // POSIX rename does nothing and reports success for two links to one file, which would leave
    // the source name behind.
    source.delete_();
  } else {
    try {
      ops::rename(source.conn, source.path, dest.path);
    } catch (const OSError& e) {
      // A rename cannot cross filesystems, but a link can be made anew from its target. The source
      // goes last, so a failure to create the new link leaves it in place.
      if (e.error_number() == EXDEV && source.issym()) {
        ops::symlink(source.conn, source.readlink().value_or(std::string()), dest.path);
        ops::unlink(source.conn, source.path);
      } else if (e.error_number() == EEXIST) {
        // Where the rename will not replace an existing entry, dest is removed and the rename
        // tried once more. Errors from these steps pass on without the log message below.
        ops::chmod(dest.conn, dest.path, 0700);
        if (dest.isdir()) ops::rmdir(dest.conn, dest.path);
        else ops::unlink(dest.conn, dest.path);
        ops::rename(source.conn, source.path, dest.path);
      } else {
        Log(std::string("Exception '") + e.what() + "' while renaming from path " + source.str() + " to path " +
                dest.str(),
            log_level::ERROR);
        throw;
      }
    }
  }
  // Reached only when no branch threw. The records follow the move without another look at the
  // disk: dest takes over the source's, and source is left with an empty one.
  dest.data = std::move(moved);
  source.data = AttributeDict{};
}

}  // namespace vantrel::engine
