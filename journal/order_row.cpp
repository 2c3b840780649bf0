/*
 * Keeps an order in row form and writes one row through a prepared insert statement.
 * loggable_copy, strip_unlogged and same_row all go through logged_fields, so a copy, a stripped
 * order and the row comparison cover the same fields. write_row renders the JSON into the caller's
 * buffer, binds all seventeen parameters in column order, steps once and resets the statement.
 * row_refused then decides whether a failing code is the row's fault or the database's.
 */
#include "journal/order_row.h"

#include "core/model/records_json.h"

namespace kelvix {

Order loggable_copy(const Order& o) {
    Order c;
    // Assigning one tuple of references to the other copies each logged field; every other field
    // of `c` stays default-constructed.
    logged_fields(c) = logged_fields(o);
    return c;
}

void strip_unlogged(Order& o) {
    o.instruments.reset();
    o.created_time.reset();
    o.modified_time.reset();
    o.last_fill_time.reset();
}

bool same_row(const Order& a, const Order& b) { return logged_fields(a) == logged_fields(b); }

namespace {

// SQLITE_STATIC makes SQLite use the caller's bytes without copying them, so `v` must outlive the
// bindings until they are cleared.
bool bind_text(sqlite3_stmt* st, int i, std::string_view v, int& rc) {
    // SQLite stores the bytes as given; a broker's invalid UTF-8 reaches the column unchanged.
    return (rc = sqlite3_bind_text64(st, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8)) == SQLITE_OK;
}
bool bind_text(sqlite3_stmt* st, int i, const std::string& v, int& rc) {
    return bind_text(st, i, std::string_view(v), rc);
}
bool bind_text(sqlite3_stmt* st, int i, const std::optional<std::string>& v, int& rc) {
    // An unset optional becomes SQL NULL, not an empty text.
    if (!v) return (rc = sqlite3_bind_null(st, i)) == SQLITE_OK;
    return bind_text(st, i, std::string_view(*v), rc);
}
bool bind_int(sqlite3_stmt* st, int i, const std::optional<int64_t>& v, int& rc) {
    if (!v) return (rc = sqlite3_bind_null(st, i)) == SQLITE_OK;
    return (rc = sqlite3_bind_int64(st, i, *v)) == SQLITE_OK;
}
bool bind_real(sqlite3_stmt* st, int i, const std::optional<double>& v, int& rc) {
    if (!v) return (rc = sqlite3_bind_null(st, i)) == SQLITE_OK;
    return (rc = sqlite3_bind_double(st, i, *v)) == SQLITE_OK;
}

// The row's JSON into `out` (emptied first).
void make_row_json(std::string& out, const Order& o) {
    out.clear();
    try {
        append_order_log_json(out, o);
    } catch (...) {
        out.clear();  // only allocation can fail here; the row still goes in
    }
}

}  // namespace

StepResult write_row(sqlite3* db, sqlite3_stmt* st, const std::string& account_id, const Order& o, std::string& raw) {
    make_row_json(raw, o);
    std::optional<int64_t> final_status;
    // true is stored as 1 and false as 0; an unset value stays unset and bind_int writes it as
    // NULL.
    if (o.final_status) final_status = *o.final_status ? 1 : 0;
    int rc = SQLITE_OK;
    // The && chain stops at the first bind that fails, so `rc` holds that bind's code.
    bool ok =
        bind_text(st, 1, account_id, rc) && bind_text(st, 2, o.order_id, rc) &&
        bind_text(st, 3, o.order_chain_id, rc) && bind_int(st, 4, o.version, rc) &&
        bind_text(st, 5, o.instrument, rc) && bind_text(st, 6, o.side, rc) && bind_text(st, 7, o.order_type, rc) &&
        bind_text(st, 8, o.status, rc) && bind_int(st, 9, final_status, rc) && bind_real(st, 10, o.quantity, rc) &&
        bind_real(st, 11, o.limit_price, rc) && bind_real(st, 12, o.average_price, rc) &&
        bind_real(st, 13, o.filled_quantity, rc) && bind_text(st, 14, o.tif, rc) &&
        bind_text(st, 15, o.issue_time, rc) && bind_text(st, 16, o.transaction_time, rc) && bind_text(st, 17, raw, rc);
    StepResult r;
    if (!ok) {
        r.rc = rc;
        r.message = sqlite3_errstr(rc);
    } else if ((rc = sqlite3_step(st)) != SQLITE_DONE) {
        r.rc = rc;
        // A failed step takes the connection's own message, which can be more specific than the
        // code alone.
        r.message = sqlite3_errmsg(db);
    }
    // The reset runs after success and failure alike, so the next row can step the statement
    // again.
    sqlite3_reset(st);  // the bindings stay until the batch is over: see Unbind
    return r;
}

bool row_refused(int rc) {
    // Extended result codes keep the primary code in the low byte; for example,
    // SQLITE_CONSTRAINT_UNIQUE (2067) & 0xff gives SQLITE_CONSTRAINT (19).
    switch (rc & 0xff) {
        case SQLITE_CONSTRAINT:
        case SQLITE_TOOBIG:
        case SQLITE_MISMATCH:
        case SQLITE_RANGE: return true;
        default: return false;
    }
}

}  // namespace kelvix
