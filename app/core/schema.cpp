#include "app/core/migration.hpp"

namespace core {

const MigrationList& MIGRATIONS() {
  static const MigrationList list;
  return list;
}

}  // namespace core
