// One row of the orders table: the fields of an order it carries, its JSON text, and binding and
// stepping the insert statement for it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/model/types.h"

namespace kelvix {

// The orders table and the statement that writes one row into it.
inline constexpr std::string_view kCreateOrdersTable =
    "CREATE TABLE IF NOT EXISTS orders (\n"
    "            id               INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            logged_at        TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "            account_id       TEXT,\n"
    "            order_id         TEXT,\n"
    "            order_chain_id   TEXT,\n"
    "            version          INTEGER,\n"
    "            instrument       TEXT,\n"
    "            side             TEXT,\n"
    "            order_type       TEXT,\n"
    "            status           TEXT,\n"
    "            final_status     INTEGER,\n"
    "            quantity         REAL,\n"
    "            limit_price      REAL,\n"
    "            average_price    REAL,\n"
    "            filled_quantity  REAL,\n"
    "            tif              TEXT,\n"
    "            issue_time       TEXT,\n"
    "            transaction_time TEXT,\n"
    "            raw_json         TEXT,\n"
    "            UNIQUE(order_id, version)\n"
    "        );";
static_assert(kCreateOrdersTable.size() == 819);

inline constexpr std::string_view kInsertOrderRow =
    "INSERT OR REPLACE INTO orders (\n"
    "            account_id, order_id, order_chain_id, version,\n"
    "            instrument, side, order_type, status, final_status,\n"
    "            quantity, limit_price, average_price, filled_quantity,\n"
    "            tif, issue_time, transaction_time, raw_json\n"
    "        ) VALUES (\n"
    "            ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17\n"
    "        )";
static_assert(kInsertOrderRow.size() == 393);

// The fields of an order that a row's columns and its JSON carry: all but the instruments JSON
// and the three times.
template <class O>
auto logged_fields(O& o) {
    return std::tie(o.account, o.order_id, o.order_code, o.version, o.client_order_id, o.action_code, o.leg_count,
                    o.order_type, o.instrument, o.status, o.final_status, o.side, o.tif, o.legs, o.issue_time,
                    o.transaction_time, o.order_chain_id, o.quantity, o.limit_price, o.average_price, o.filled_quantity,
                    o.remaining_quantity, o.reject_reason, o.time_in_force);
}

// The order with only the fields its row carries.
Order loggable_copy(const Order& o);
// Lets go of the fields no row carries: a list queued during an outage may be held for a long
// time.
void strip_unlogged(Order& o);
// Whether the two orders make the same row.
bool same_row(const Order& a, const Order& b);

struct StepResult {
    int rc = SQLITE_DONE;
    std::string message;  // set when rc is not SQLITE_DONE
};

// Binds and steps the insert statement `st` for one row of `account_id`; `raw` is the caller's
// buffer for the row's JSON, kept from row to row so that its memory is allocated once per batch
// rather than once per row. The bindings stay until the batch is over (see Unbind).
StepResult write_row(sqlite3* db, sqlite3_stmt* st, const std::string& account_id, const Order& o, std::string& raw);

// Every row binds all of the statement's parameters, so one row's bindings never reach the next
// row; they are let go of once per batch, since the texts they point into are the batch's orders
// and its row texts.
struct Unbind {
    sqlite3_stmt* st;
    ~Unbind() { sqlite3_clear_bindings(st); }
};

// The failures that belong to the row rather than to the database: writing it again would fail
// again, wherever and whenever.
bool row_refused(int rc);

}  // namespace kelvix
