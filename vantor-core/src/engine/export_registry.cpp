/*
 * Evicts before it appends, so the queue stays within capacity, and stamps the given id on the
 * record.
 */
#include "engine/export_registry.hpp"

namespace vantor::engine::api {

void ExportRegistry::push(ExportQueue& locked, ExportId id, ExportRecord record) {
  while (locked.size() >= EXPORT_REGISTRY_CAPACITY) locked.pop_front();
  record.id = id;
  locked.push_back(std::move(record));
}

}  // namespace vantor::engine::api
