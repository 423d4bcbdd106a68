// The texts of the SP-API Reports client that other components match on: the intake health
// classifier reads the HTTP status in round brackets ("(401)", "(403)"), the stock-ledger and
// merchant-stock fetches read "混雑" (creation refused) and "時間内に完了しませんでした" (report not
// ready). They stay word for word; every text is built here and nowhere else.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ingest::report_texts {

// Words other components search for in a ReportError's text.
inline constexpr std::string_view BUSY_WORD = "混雑";
inline constexpr std::string_view NOT_READY_WORD = "時間内に完了しませんでした";
inline constexpr std::string_view AUTH_401 = "(401)";
inline constexpr std::string_view AUTH_403 = "(403)";

// Longest excerpt of an answer body quoted in each text, in characters.
inline constexpr size_t CREATE_BODY_CHARS = 300;
inline constexpr size_t BODY_CHARS = 200;

// An answer body as quoted in an error text or a log line: at most `max_chars` characters
// (code points, never a cut sequence), every control character (C0, DEL, C1; line breaks and tabs
// included) replaced by a blank and every byte that is not UTF-8 by U+FFFD.
std::string excerpt(std::string_view body, size_t max_chars);

// True when `text` (a ReportError's) holds one of the words above.
bool is_busy(std::string_view text);
bool is_not_ready(std::string_view text);
// True when `text` names the HTTP status 401 or 403 in round brackets.
bool names_auth_status(std::string_view text);

// --- ReportError texts (bodies are passed whole; the excerpt is taken here) -------------------

// "レポート作成に失敗 ({status}): {body}" (first 300 characters of the body).
std::string create_failed(int status, std::string_view body);
// "reportId が返りませんでした: {body}" (first 200 characters).
std::string no_report_id(std::string_view body);
// "レポート作成が混雑で受け付けられませんでした".
std::string create_busy();
// "レポート {report_id} が時間内に完了しませんでした".
std::string wait_timeout(std::string_view report_id);
// "レポート一覧の取得に失敗 ({status}): {body}" (first 200 characters).
std::string list_failed(int status, std::string_view body);
// A status check answered 401 or 403: "レポート状態の確認に失敗 ({status}): {body}".
std::string status_refused(int status, std::string_view body);
// An answer that should be JSON and is not: "{what}の答えを読めません ({status}): {body}".
std::string not_json(std::string_view what, int status, std::string_view body);
// A document that announced GZIP and does not inflate: "レポート本体を展開できませんでした".
std::string inflate_failed();

}  // namespace ingest::report_texts
