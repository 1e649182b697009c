/*
 * Holds the parts of the stream code that don't depend on a record type: turning an index into
 * text, testing for a prefix, and reporting trouble for the templates. The warn_ functions log and
 * return, so iteration goes on, while the throw_ functions end it. All of them take indexes or
 * finished text, which keeps logging and Value out of the templates.
 */
#include "engine/files/iterators.h"

#include "engine/core/errors.h"
#include "engine/files/fill_in_iter.h"
#include "engine/core/log.h"
#include "engine/files/tree_reducer.h"
#include "engine/utils/safe_text.h"
#include "engine/core/value.h"

namespace vantrel::engine {

std::string index_display(const Index& index) {
  std::vector<Value> items;
  items.reserve(index.size());
  for (const auto& component : index) items.push_back(Value::bytes(component));
  std::string text = Value::tuple(std::move(items)).display();
  // One component comes out as "(b'a')"; the comma goes in before the closing parenthesis and
  // gives "(b'a',)".
  if (index.size() == 1) text.insert(text.size() - 1, ",");
  return text;
}

std::string index_path_text(const Index& index) {
  if (index.empty()) return ".";
  std::string path;
  for (const auto& component : index) {
    if (!path.empty()) path += '/';
    path += component;
  }
  return utils::to_str(path);
}

bool index_has_prefix(const Index& index, const Index& prefix) {
  // Keeps index[i] below within bounds, and a longer prefix can't match anyway.
  if (prefix.size() > index.size()) return false;
  // Compares whole components, so {"ab"} doesn't have the prefix {"a"}.
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (index[i] != prefix[i]) return false;
  return true;
}

namespace detail {

void warn_missing_from_cache(const Index& index) {
  Log("Index " + index_display(index) + " missing from iterator cache", log_level::WARNING);
}

void throw_cache_out_of_order(const Index& index, const Index& oldest) {
  throw InternalError("Index out of order: " + index_display(index) + " should be bigger-equal than " +
                      index_display(oldest) + ".");
}

// Takes ready-made text because the type of the filler record isn't known here.
void warn_filler_not_directory(const std::string& path_text, const std::string& type_text) {
  Log("Expected path " + path_text + " to be a directory but found type " + type_text +
          " instead. This is probably caused by a bug in versions 1.0.0 and earlier.",
      log_level::WARNING);
}

void warn_repeated_index(const Index& index) {
  Log("Repeated index " + index_display(index) + ", bad filesystem?", log_level::WARNING);
}

void throw_bad_index_order(const Index& current, const Index& index) {
  throw ValueTypeError("Bad index order: " + index_display(current) + " should be lower than " +
                       index_display(index) + ".");
}

}  // namespace detail
}  // namespace vantrel::engine
