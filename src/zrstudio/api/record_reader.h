// The field walkers behind read_record, record_from_json, make_record and fields_of, for the
// .cpp files that define request records (the core's in api/records.cpp, a feature's in its own).
//
// A record is a plain struct; its field list is a function template in the record's own
// namespace, found from here by argument-dependent lookup:
//
//   template <class V> void fields(V& v, MyIn& r) {
//     v.req("name", r.name, 200);   // required, at most 200 characters
//     v.opt("count", r.count);      // optional: the member initialiser is its default
//   }
//
// V is a FieldReader (reading a body, adding the 422 issues) or a FieldWriter (building the
// field map). After the field list, ZR_RECORD_READERS(MyIn) instantiates the four functions for
// the record; records.h declares them for every caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zrstudio/api/records.h"

namespace zrstudio::api {

// The values a text field may take.
using Choices = std::initializer_list<std::string_view>;

// Reads the fields of one record from a JSON object in declared order: takes each member from
// the object or reports it (missing, wrong type, too long, not one of the choices) under
// ["body", name]. A member whose value is refused keeps its default.
class FieldReader {
 public:
  FieldReader(const ojson& obj, Issues& issues) : obj_(obj), issues_(issues) {}

  void req(const char* name, std::string& out);
  void opt(const char* name, std::string& out);
  void req(const char* name, int64_t& out);
  void opt(const char* name, int64_t& out);
  void opt(const char* name, bool& out);
  void req(const char* name, TextList& out);
  void opt(const char* name, TextList& out);
  // Texts with a ceiling on their length, in characters.
  void req(const char* name, std::string& out, std::size_t max);
  void opt(const char* name, std::string& out, std::size_t max);
  void opt(const char* name, std::optional<std::string>& out, std::size_t max);
  // Texts that take one of a fixed set of values.
  void opt(const char* name, std::string& out, Choices allowed);
  void opt(const char* name, std::optional<std::string>& out, Choices allowed);
  // A folder chosen by the user: none or empty (the default folder), else an absolute path of at
  // most 4096 bytes (the system's own limit for a path) that is not the file system's root.
  void folder(const char* name, std::optional<std::string>& out);

  // Optional fields that also accept null: absent or null mean none.
  template <class T>
  void opt(const char* name, std::optional<T>& out) {
    auto it = obj_.find(name);
    if (it == obj_.end() || it->is_null()) {
      out.reset();
      return;
    }
    T val{};
    if (read_value(name, *it, val)) out = std::move(val);
  }

 private:
  template <class F>
  void take(const char* name, bool required, F&& read);

  ojson loc(const char* name) const;

  bool read_value(const char* n, const ojson& v, std::string& out);
  bool read_value(const char* n, const ojson& v, int64_t& out);
  bool read_value(const char* n, const ojson& v, bool& out);
  bool read_value(const char* n, const ojson& v, TextList& out);
  bool read_value(const char* n, const ojson& v, ojson& out);

  bool text(const char* n, const ojson& v, std::string& out);
  bool short_enough(const char* n, const std::string& v, std::size_t max);
  bool one_of(const char* n, const std::string& v, Choices allowed);
  bool integer(const char* n, const ojson& v, int64_t& out);
  bool boolean(const char* n, const ojson& v, bool& out);
  bool texts(const char* n, const ojson& v, TextList& out);

  const ojson& obj_;
  Issues& issues_;
};

// Builds the field map of one record in declared order (none as null).
class FieldWriter {
 public:
  ojson out = ojson::object();
  template <class T>
  void req(const char* name, const T& v) { put(name, v); }
  template <class T>
  void opt(const char* name, const T& v) { put(name, v); }
  template <class T>
  void req(const char* name, const T& v, std::size_t) { put(name, v); }
  template <class T>
  void opt(const char* name, const T& v, std::size_t) { put(name, v); }
  template <class T>
  void opt(const char* name, const T& v, Choices) { put(name, v); }
  template <class T>
  void folder(const char* name, const T& v) { put(name, v); }

 private:
  void put(const char* n, const std::string& v) { out[n] = v; }
  void put(const char* n, int64_t v) { out[n] = v; }
  void put(const char* n, bool v) { out[n] = v; }
  void put(const char* n, const TextList& v) { out[n] = v; }
  void put(const char* n, const ojson& v) { out[n] = v; }
  template <class T>
  void put(const char* n, const std::optional<T>& v) {
    if (v) put(n, *v);
    else out[n] = nullptr;
  }
};

// Reads the body text as JSON, reporting a missing body, nesting or members beyond the limits or bad
// JSON. Returns a discarded value when an issue was added.
ojson parse_body(const Request& req, Issues& issues);

template <class R>
R record_from_json(const ojson& v, Issues& issues) {
  R rec{};
  if (!v.is_object()) {
    issues.add("model_attributes_type", ojson::array({"body"}),
               "Input should be a valid dictionary or object to extract fields from", v);
    return rec;
  }
  FieldReader rd(v, issues);
  fields(rd, rec);
  return rec;
}

template <class R>
R read_record(const Request& req, Issues& issues) {
  ojson v = parse_body(req, issues);
  if (v.is_discarded()) return R{};
  return record_from_json<R>(v, issues);
}

template <class R>
R make_record(const ojson& named) {
  Issues issues;
  R rec = record_from_json<R>(named, issues);
  if (!issues.empty()) throw ValidationError(issues.list);
  return rec;
}

template <class R>
ojson fields_of(const R& rec) {
  FieldWriter w;
  fields(w, const_cast<R&>(rec));
  return w.out;
}

}  // namespace zrstudio::api

// Instantiates the four record functions for R, after R's field list; at namespace scope in the
// namespace zrstudio::api or one enclosing it (the global one).
#define ZR_RECORD_READERS(R)                                                                  \
  template R zrstudio::api::read_record<R>(const zrstudio::api::Request&, zrstudio::api::Issues&); \
  template R zrstudio::api::record_from_json<R>(const zrstudio::api::ojson&, zrstudio::api::Issues&); \
  template R zrstudio::api::make_record<R>(const zrstudio::api::ojson&);                      \
  template zrstudio::api::ojson zrstudio::api::fields_of<R>(const R&);
