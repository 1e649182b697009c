#pragma once
// Path records as the items of a connection's iterator streams, and back: the one adapter
// between the file model's record streams and what crosses a connection (remote_ops.h). A
// record's attached stream travels as the item's file; a received item's file becomes the
// record's attached stream. The same code thus serves one process and two.
#include <memory>

#include "engine/core/remote_ops.h"
#include "engine/files/iterators.h"
#include "engine/files/rpath.h"

namespace vantrel::engine {

// The record itself (Item::path_record: index and attributes), with its attached stream, if
// any.
Item record_to_item(RORPath& record);
// The record of an item made by record_to_item, or received from a stream (a "RORPath"
// value), with the item's file attached. ValueTypeError for an item that is no path record.
RORPath record_from_item(Item item);

// A record stream as an item stream, and back.
std::shared_ptr<ItemIterator> records_to_items(IterPtr<RORPath> records);
IterPtr<RORPath> items_to_records(std::shared_ptr<ItemIterator> items);

}  // namespace vantrel::engine
