#include "app/web/data_memo.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace web {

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
