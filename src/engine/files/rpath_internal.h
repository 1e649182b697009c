#pragma once
#include <functional>
#include <string_view>
// Helpers shared by the sources of the path records (rpath.cpp, attributes.cpp,
// file_ops.cpp, copying.cpp, increments.cpp, maybe_gzip.cpp). Not for use outside
// this folder.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/file.h"
#include "engine/files/rpath.h"

namespace vantrel::engine::detail {

// Whether conn is this process (null counts as the local connection).
bool is_local_connection(const Connection* conn);
// "LocalConnection", "PipeConnection(n)" or "Connection", for messages.
std::string conn_text(const Connection* conn);
// v in octal digits, without prefix.
std::string octal(std::uint32_t v);
// Throws the OSError of errno for path (and path2).
[[noreturn]] void throw_os_error(const std::string& path, const std::string& path2 = {});
// bytes decoded with replacement, between single quotes (debug forms).
std::string quote(const std::string& bytes);
// The base of a bound path; InternalError for a record without one.
const std::string& base_of(const RPath& rp);

// --- the operations another engine process may be asked to perform ------------------------
//
// Each operation on a file is written once, under the dotted name by which it is routed to
// the process that owns the file: run in place on the local connection, else sent over the
// record's connection with its arguments (paths as bytes). register_rpath_operations
// registers the same names, so that a server runs them for its client.
namespace ops {

void chmod(const Connection* c, const std::string& p, std::uint32_t mode);
void chown(const Connection* c, const std::string& p, std::int64_t uid, std::int64_t gid);
void lchown(const Connection* c, const std::string& p, std::int64_t uid, std::int64_t gid);
void link(const Connection* c, const std::string& target, const std::string& p);
std::vector<std::string> listdir(const Connection* c, const std::string& p);
// The names of listdir one at a time; a local directory is never held whole.
void listdir_each(const Connection* c, const std::string& p, const std::function<void(std::string_view)>& each);
// The names of the local directory open as fd (read from its current offset; not "." or
// ".."); p names it in errors.
void read_dir_names_at(int fd, const std::string& p, const std::function<void(std::string_view)>& each);
void mkdir(const Connection* c, const std::string& p);
void makedirs(const Connection* c, const std::string& p);
void mkfifo(const Connection* c, const std::string& p);
void mknod(const Connection* c, const std::string& p, std::uint32_t mode, dev_t dev);
void unlink(const Connection* c, const std::string& p);
void rename(const Connection* c, const std::string& from, const std::string& to);
void rmdir(const Connection* c, const std::string& p);
void symlink(const Connection* c, const std::string& target, const std::string& p);
void utime(const Connection* c, const std::string& p, std::int64_t atime, std::int64_t mtime);
void rmtree(const Connection* c, const std::string& p);
std::int64_t getuid(const Connection* c);
std::vector<std::int64_t> process_groups(const Connection* c);
// Reads the basic attributes of p into out (reset first).
void make_file_dict(const Connection* c, const std::string& p, AttributeDict& out);
void setdata_local(const Connection* c, RPath& rp);
void make_socket_local(const Connection* c, RPath& rp);
std::unique_ptr<File> open(const Connection* c, const RPath& rp, std::string_view mode, Compression compression);
// Crosses a connection with the compression as a boolean (true: gzip).
CloseValue copy_reg_file(const Connection* c, const RPath& rpin, const RPath& rpout, Compression compression);
void fsync_local(const Connection* c, RPath& rp);

}  // namespace ops
}  // namespace vantrel::engine::detail
