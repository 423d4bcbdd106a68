// Answers and facts computed from the profile's database alone, remembered under its stamp: any
// commit, of this process or another, gives a new stamp, so nothing is served after the data it
// was read from changed.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/core/config.hpp"
#include "app/store/data_stamp.hpp"

namespace httplib {
struct Response;
}

namespace web {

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

 private:
  std::mutex lock_;
  std::string key_;
  std::shared_ptr<const T> value_;
};

// Room for a long answer text of at least `size` bytes: an empty string, in the buffer of a text
// that went out before when one is kept. A text of a megabyte written into fresh memory spends
// much of its time on the first touch of every page, and freeing it gives the pages back.
std::string text_room(std::size_t size);
// `text` shared, as answer_text takes it; its buffer is kept for text_room when the last holder
// lets go (a few of them, of some hundred kilobytes and more).
std::shared_ptr<const std::string> kept_text(std::string text);

// `body` as the JSON text the shell writes for it.
std::shared_ptr<const std::string> json_text(const nlohmann::ordered_json& body);

// Answers 200 with the JSON text `body`, handed to the server as it stands rather than copied.
void answer_text(httplib::Response& res, std::shared_ptr<const std::string> body);

}  // namespace web
