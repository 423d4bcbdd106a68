// The texts of long answers: written into buffers kept from the answers before, and handed to the
// server as they stand. The values they are made from are remembered under the data's stamp
// (app/profit/data_memo.hpp).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/profit/data_memo.hpp"

namespace httplib {
struct Response;
}

namespace web {

using profit::data_key;
using profit::GroupDays;
using profit::Latest;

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
