// Developer program of the accounting reconciliation: monthly transaction CSVs against the
// spreadsheet edition's exported values (--oracle, --csv-dir), or the CSV rows of a database
// against its Finances or settlement rows (--db, read only). Exit 0: only known differences.
#include <iostream>
#include <string>
#include <vector>

#include "app/accounting/verify.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("-psn_", 0) == 0) continue;
    args.push_back(a);
  }
  return accounting::verify::run(args, std::cout, std::cerr);
}
