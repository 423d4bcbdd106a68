// Values computed from the profile's database alone, remembered under its stamp: any commit, of
// this process or another, gives a new stamp, so nothing is served after the data it was read
// from changed. `data_key` takes the stamp; `Latest` keeps one value, `Recent`
// the newest few, `GroupDays` a group's days.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/core/config.hpp"
#include "app/profit/period.hpp"
#include "app/store/data_stamp.hpp"

namespace profit {

// The stamp of the profile's database with its file name. Taken before anything is read: a value
// computed while a commit lands is kept under the older stamp, which no later ask has.
inline std::string data_key() {
  const std::string file = core::paths().db().string();
  return store::data_stamp(file) + "|" + file;
}

// The latest value made under a key; another key makes it again. Racing requests may both make
// it: the same value.
template <class T>
class Latest {
 public:
  template <class Make>
  std::shared_ptr<const T> get(const std::string& key, Make&& make) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (value_ && key_ == key) return value_;
    }
    auto made = std::make_shared<const T>(make());
    std::lock_guard<std::mutex> hold(lock_);
    key_ = key;
    value_ = made;
    return made;
  }
  // The same, made under the lock: requests racing for a costly value wait for one making.
  template <class Make>
  std::shared_ptr<const T> once(const std::string& key, Make&& make) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!value_ || key_ != key) {
      value_ = std::make_shared<const T>(make());
      key_ = key;
    }
    return value_;
  }

 private:
  std::mutex lock_;
  std::string key_;
  std::shared_ptr<const T> value_;
};

// What a group's days hold, remembered under one stamp of the data (`data_key`): a period moved by
// a day reads only the day it did not read before. The entry of a day holds the rows whose day
// text runs from that day up to the next one, in the order they are read, so that a text that is
// no date still falls in exactly one entry. Another stamp, or more than DAYS_KEPT entries, starts
// afresh; a period longer than DAYS_ASKED is read whole and not remembered.
template <class Row>
class GroupDays {
 public:
  using Entry = std::vector<Row>;
  static constexpr std::size_t DAYS_KEPT = 1024;
  static constexpr int DAYS_ASKED = 400;

  // The rows of the days a..b (dates) in day order, those after b left out. `read(from, until)`
  // answers the rows whose day text is in [from, until), in day order; `Row::day` is that text.
  template <class Read>
  Entry rows(const std::string& key, std::int64_t group, const std::string& a, const std::string& b, Read read) {
    const int n = profit::period::days_from(a, b) + 1;
    Entry out;
    auto take = [&](const Entry& rows) {
      for (const Row& r : rows)
        if (r.day <= b) out.push_back(r);
    };
    if (n > DAYS_ASKED) {
      take(read(a, profit::period::add_days(b, 1)));
      return out;
    }
    std::vector<std::string> days;
    days.reserve(static_cast<std::size_t>(n));
    for (std::string d = a; days.size() < static_cast<std::size_t>(n); d = profit::period::add_days(d, 1)) days.push_back(d);
    std::vector<std::shared_ptr<const Entry>> found(days.size());
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (key_ != key) {
        key_ = key;
        kept_.clear();
      }
      for (std::size_t i = 0; i < days.size(); ++i)
        if (auto it = kept_.find({group, days[i]}); it != kept_.end()) found[i] = it->second;
    }
    // Each run of days not remembered in one read, split into the days' entries.
    std::vector<std::pair<std::string, std::shared_ptr<const Entry>>> made;
    for (std::size_t i = 0; i < days.size();) {
      if (found[i]) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < days.size() && !found[end]) ++end;
      const std::string until = end < days.size() ? days[end] : profit::period::add_days(days.back(), 1);
      Entry rows = read(days[i], until);
      auto r = rows.begin();
      for (std::size_t d = i; d < end; ++d) {
        const std::string& next = d + 1 < end ? days[d + 1] : until;
        auto e = std::make_shared<Entry>();
        while (r != rows.end() && r->day < next) e->push_back(std::move(*r++));
        found[d] = e;
        made.emplace_back(days[d], std::move(e));
      }
      i = end;
    }
    if (!made.empty()) {
      std::lock_guard<std::mutex> hold(lock_);
      if (key_ == key) {
        if (kept_.size() + made.size() > DAYS_KEPT) kept_.clear();
        for (auto& [day, e] : made) kept_.insert_or_assign({group, std::move(day)}, std::move(e));
      }
    }
    for (const auto& e : found) take(*e);
    return out;
  }

 private:
  std::mutex lock_;
  std::string key_;
  std::map<std::pair<std::int64_t, std::string>, std::shared_ptr<const Entry>> kept_;
};

// The newest few values made under their keys, the most recently used first.
template <class T, std::size_t KEEP>
class Recent {
 public:
  std::shared_ptr<const T> find(const std::string& key) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first != key) continue;
      std::rotate(entries_.begin(), it, std::next(it));
      return entries_.front().second;
    }
    return nullptr;
  }
  void keep(std::string key, std::shared_ptr<const T> value) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        entries_.erase(it);
        break;
      }
    }
    entries_.emplace(entries_.begin(), std::move(key), std::move(value));
    if (entries_.size() > KEEP) entries_.pop_back();
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<std::string, std::shared_ptr<const T>>> entries_;
};

}  // namespace profit
