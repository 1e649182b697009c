/*
 * Converts path records to connection items and back lazily: each wrapper owns or shares its
 * source iterator and converts one element when next() asks for it. A record's open stream becomes
 * the item's file; on the way back it is wrapped in a SharedFile and attached again.
 */
#include "engine/files/record_items.h"

namespace vantrel::engine {

namespace {

class RecordItemIter final : public ItemIterator {
 public:
  explicit RecordItemIter(IterPtr<RORPath> records) : records_(std::move(records)) {}
  std::optional<Item> next() override {
    std::optional<RORPath> rec = records_->next();
    if (!rec) return std::nullopt;
    return record_to_item(*rec);
  }

 private:
  IterPtr<RORPath> records_;
};

class ItemRecordIter final : public Iter<RORPath> {
 public:
  explicit ItemRecordIter(std::shared_ptr<ItemIterator> items) : items_(std::move(items)) {}
  std::optional<RORPath> next() override {
    std::optional<Item> item = items_->next();
    if (!item) return std::nullopt;
    return record_from_item(std::move(*item));
  }

 private:
  std::shared_ptr<ItemIterator> items_;
};

}  // namespace

Item record_to_item(RORPath& record) {
  Item item;
  if (record.has_file()) item.file = record.open("rb");
  item.path_record = std::make_shared<RORPath>(record.getRORPath());
  return item;
}

RORPath record_from_item(Item item) {
  RORPath rec;
  if (item.path_record) {
    // A use count of 1 means this item is the sole owner, so the record can be moved out. A record
    // also held elsewhere must keep its contents, so getRORPath() is used instead.
    if (item.path_record.use_count() == 1) rec = std::move(*item.path_record);
    else rec = item.path_record->getRORPath();
  } else {
    rec = RORPath::from_value(item.value);
  }
  if (item.file) rec.setfile(std::make_unique<SharedFile>(std::move(item.file)));
  return rec;
}

std::shared_ptr<ItemIterator> records_to_items(IterPtr<RORPath> records) {
  return std::make_shared<RecordItemIter>(std::move(records));
}

IterPtr<RORPath> items_to_records(std::shared_ptr<ItemIterator> items) {
  return std::make_unique<ItemRecordIter>(std::move(items));
}

}  // namespace vantrel::engine
