// The demo tables.
#include "ffserver/engine/DemoTables.h"

namespace ffserver {

// The list is built at the first call, which the language makes safe across threads, and the same
// object is returned afterwards, so references to it stay valid between calls.
const std::vector<DemoTableKind>& demoTableKinds() {
    // Each entry gives name, share, columns and indexes, in that order. With the default 1,000,000
    // rows, a share of 0.4 means 400,000 invoices and 0.001 means 1,000 suppliers. Index fields
    // are plain strings that must match a column of the same entry; the compiler does not check
    // this. The primary key comes first among the columns and is not listed as an index, and
    // AuditLog has an empty index list, which a writer must accept.
    static const std::vector<DemoTableKind> kinds = {
        {"Orders",
         1.0,
         {{"OrderNo", "INTEGER PRIMARY KEY", DemoFill::Key},
          {"CustomerNo", "INTEGER", DemoFill::Number},
          {"OrderDate", "TEXT", DemoFill::Date},
          {"Status", "TEXT", DemoFill::Word},
          {"Amount", "REAL", DemoFill::Money},
          {"Reference", "TEXT", DemoFill::Phrase}},
         {{"CustomerNo"}, {"OrderDate"}, {"Status", "Amount"}, {"Reference"}}},
        {"Invoices",
         0.4,
         {{"InvoiceNo", "INTEGER PRIMARY KEY", DemoFill::Key},
          {"OrderNo", "INTEGER", DemoFill::Number},
          {"DueDate", "TEXT", DemoFill::Date},
          {"Total", "REAL", DemoFill::Money},
          {"Paid", "INTEGER", DemoFill::Flag}},
         {{"OrderNo"}, {"DueDate", "Paid"}}},
        {"Customers",
         0.15,
         {{"CustomerNo", "INTEGER PRIMARY KEY", DemoFill::Key},
          {"Name", "TEXT", DemoFill::Phrase},
          {"City", "TEXT", DemoFill::Word},
          {"Email", "TEXT", DemoFill::Phrase}},
         {{"Name"}, {"City", "Name"}, {"Email"}}},
        {"AuditLog",
         0.1,
         {{"EntryNo", "INTEGER PRIMARY KEY", DemoFill::Key},
          {"At", "TEXT", DemoFill::Date},
          {"Who", "TEXT", DemoFill::Word},
          {"Detail", "TEXT", DemoFill::Phrase}},
         {}},
        {"Products",
         0.02,
         {{"ProductNo", "INTEGER PRIMARY KEY", DemoFill::Key},
          {"Title", "TEXT", DemoFill::Phrase},
          {"Category", "TEXT", DemoFill::Word},
          {"Price", "REAL", DemoFill::Money}},
         {{"Title"}, {"Category", "Price"}}},
        {"Suppliers",
         0.001,
         {{"SupplierNo", "INTEGER PRIMARY KEY", DemoFill::Key},
          {"Name", "TEXT", DemoFill::Phrase},
          {"Country", "TEXT", DemoFill::Word}},
         {{"Name"}}},
    };
    return kinds;
}

} // namespace ffserver
