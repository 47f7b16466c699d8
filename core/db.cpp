/*
 * Implements the database interface without a database: open refuses with an error text and hands
 * out no Connection, and the remaining calls return failure, null or the end of the rows.
 */
#include "db.h"

namespace tarn {

// Defined ahead of the destructors, whose unique_ptr needs the complete type.
struct Connection::Impl {};
struct Rows::Impl {};

DbSettings localDbSettings() { return {}; }
void initDatabaseLibrary() {}
Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;
std::unique_ptr<Connection> Connection::open(const DbSettings&, std::string& error) {
  error = "not built";
  return nullptr;
}
bool Connection::ping(std::string&) { return false; }
std::unique_ptr<Rows> Connection::execute(const Statement&, std::string&) { return nullptr; }
void Connection::close() {}
Rows::Rows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Rows::~Rows() = default;
Rows::Fetch Rows::next(std::vector<std::string>&, std::string&) { return Fetch::End; }
void Rows::close() {}

}  // namespace tarn
