/*
 * Imitates a keychain in memory, with items in a map keyed by service and account and results
 * given as status codes. Tests can force a status, which is answered before the map is looked at,
 * or slip in an action just before an add. The methods share one mutex for the items, the forced
 * statuses and the counter.
 */
#include "app/platform/keychain.hpp"

namespace platform {

int FakeKeychainApi::find(const std::string& service, const std::string& account, std::vector<uint8_t>& out) {
  std::lock_guard lock(mu_);
  if (find_status_ != KC_SUCCESS) return find_status_;
  auto it = items_.find({service, account});
  if (it == items_.end()) return KC_ITEM_NOT_FOUND;
  out = it->second.value;
  return KC_SUCCESS;
}

int FakeKeychainApi::add(const std::string& service, const std::string& account, const std::string& label,
                         const std::vector<uint8_t>& value) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    // Taking the hook out makes it run once. It is called after the lock is released so that it
    // can use methods such as put(): a hook that puts the same item makes this add answer
    // KC_DUPLICATE_ITEM.
    hook = std::exchange(before_add_, nullptr);
  }
  if (hook) hook();
  std::lock_guard lock(mu_);
  // Counts attempts, including those that fail or meet a duplicate.
  ++adds_;
  if (add_status_ != KC_SUCCESS) return add_status_;
  if (items_.count({service, account})) return KC_DUPLICATE_ITEM;
  items_[{service, account}] = Item{label, value};
  return KC_SUCCESS;
}

int FakeKeychainApi::update(const std::string& service, const std::string& account,
                            const std::vector<uint8_t>& value) {
  std::lock_guard lock(mu_);
  // The status set by fail_add() governs updates too, and stays until it is set back to
  // KC_SUCCESS.
  if (add_status_ != KC_SUCCESS) return add_status_;
  auto it = items_.find({service, account});
  if (it == items_.end()) return KC_ITEM_NOT_FOUND;
  it->second.value = value;
  return KC_SUCCESS;
}

void FakeKeychainApi::fail_find(int status) {
  std::lock_guard lock(mu_);
  find_status_ = status;
}

void FakeKeychainApi::fail_add(int status) {
  std::lock_guard lock(mu_);
  add_status_ = status;
}

void FakeKeychainApi::before_next_add(std::function<void()> f) {
  std::lock_guard lock(mu_);
  before_add_ = std::move(f);
}

void FakeKeychainApi::put(const std::string& service, const std::string& account, std::vector<uint8_t> value) {
  std::lock_guard lock(mu_);
  // Replaces an existing item and empties its label, without counting as an add.
  items_[{service, account}] = Item{"", std::move(value)};
}

void FakeKeychainApi::erase(const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  items_.erase({service, account});
}

std::optional<std::vector<uint8_t>> FakeKeychainApi::value(const std::string& service,
                                                           const std::string& account) const {
  std::lock_guard lock(mu_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second.value;
}

std::optional<std::string> FakeKeychainApi::label(const std::string& service, const std::string& account) const {
  std::lock_guard lock(mu_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second.label;
}

int FakeKeychainApi::adds() const {
  std::lock_guard lock(mu_);
  return adds_;
}

}  // namespace platform
