#include "app/web/data_memo.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace web {

namespace {

// The buffers of answer texts that went out, for the next ones.
class TextBuffers {
 public:
  // Fewer bytes are not worth keeping; more buffers are not kept.
  static constexpr std::size_t SMALLEST = 256 * 1024;
  static constexpr std::size_t KEEP = 4;

  std::string take(std::size_t size) {
    std::string out;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!idle_.empty()) {
        // The largest: the texts kept are of a few kinds, each much the same size every time.
        auto best = std::max_element(idle_.begin(), idle_.end(),
                                     [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
        out = std::move(*best);
        idle_.erase(best);
      }
    }
    out.clear();
    out.reserve(size);
    return out;
  }

  void give(std::string&& text) {
    if (text.capacity() < SMALLEST) return;
    std::lock_guard<std::mutex> hold(lock_);
    if (idle_.size() < KEEP) idle_.push_back(std::move(text));
  }

 private:
  std::mutex lock_;
  std::vector<std::string> idle_;
};

// Never destroyed: texts remembered in other static memories may go back at exit.
TextBuffers& text_buffers() {
  static TextBuffers* buffers = new TextBuffers;
  return *buffers;
}

}  // namespace

std::string text_room(std::size_t size) { return text_buffers().take(size); }

std::shared_ptr<const std::string> kept_text(std::string text) {
  return std::shared_ptr<const std::string>(new std::string(std::move(text)), [](const std::string* s) {
    text_buffers().give(std::move(*const_cast<std::string*>(s)));
    delete s;
  });
}

std::shared_ptr<const std::string> json_text(const nlohmann::ordered_json& body) {
  return std::make_shared<const std::string>(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void answer_text(httplib::Response& res, std::shared_ptr<const std::string> body) {
  res.status = 200;
  const std::size_t size = body->size();
  res.set_content_provider(size, "application/json",
                           [body = std::move(body)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(body->data() + offset, length);
                           });
}

}  // namespace web
