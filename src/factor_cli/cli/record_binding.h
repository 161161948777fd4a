// Binding of an option record to its option declarations.
//
// A `RecordBinding<R>` is the one table that says, for each field of a record in declaration order,
// which option fills it (its identifier is the field name), with which value type and presence.
// The fields of a base record are bound once, in the base's own binding, and included where the
// record's options list them.
// From it come both the option declarations the engine parses with and the conversion of the
// engine's matches back into the record. Defaults are never written here: a field's default is
// read from a default-constructed record and registered as its text form (`default_value_text`),
// so the record's declaration is the only place a default is written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/error.h"
#include "factor_cli/cli/engine.h"
#include "factor_cli/options/value_sets.h"

namespace tallowmere::cli {

// The text form of a typed default: digits for integers, "true"/"false", the shortest decimal
// text that reads back as the same double without exponent or needless fraction (5.0 gives "5"),
// a text as itself.
std::string default_value_text(uint64_t value);
std::string default_value_text(double value);
std::string default_value_text(bool value);
std::string default_value_text(const std::string& value);

namespace record_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// The type of one value of a field: the field itself, or what its optional or list holds.
template <class T>
struct ElementOf {
  using type = T;
};
template <class T>
struct ElementOf<std::optional<T>> {
  using type = T;
};
template <class T>
struct ElementOf<std::vector<T>> {
  using type = T;
};

template <class T>
concept ValueSetMember = std::is_enum_v<T> && requires {
  options::ValueSetTable<T>::names;
};

// The single value of an occurrence, read as the field's element type. A mismatch between the
// declared value type and the field's type is a bug in the tables, not a user error.
template <class T>
T element_from(const Value& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    const std::string* s = std::get_if<std::string>(&v);
    TM_CHECK_MSG(s != nullptr, "option read as text but registered with another value type");
    return *s;
  } else if constexpr (std::is_same_v<T, bool>) {
    const bool* b = std::get_if<bool>(&v);
    TM_CHECK_MSG(b != nullptr, "option read as a boolean but registered with another value type");
    return *b;
  } else if constexpr (std::is_same_v<T, double>) {
    const double* d = std::get_if<double>(&v);
    TM_CHECK_MSG(d != nullptr, "option read as a number but registered with another value type");
    return *d;
  } else if constexpr (std::is_integral_v<T>) {
    const uint64_t* u = std::get_if<uint64_t>(&v);
    TM_CHECK_MSG(u != nullptr, "option read as an integer but registered with another value type");
    return static_cast<T>(*u);
  } else {
    static_assert(ValueSetMember<T>);
    const ChoiceIndex* c = std::get_if<ChoiceIndex>(&v);
    TM_CHECK_MSG(c != nullptr, "option read as a value set but registered with another value type");
    TM_CHECK(c->index < options::value_names<T>().size());
    return static_cast<T>(c->index);
  }
}

}  // namespace record_detail

template <class R>
class RecordBinding {
 public:
  // A required option (its field holds a value after parsing; no default).
  template <class M>
  RecordBinding& required(std::string_view id, M R::*member, ValueType type) {
    return add(id, member, type, Presence::Required);
  }

  // An option with a default: the value of the field in a default-constructed record.
  template <class M>
  RecordBinding& defaulted(std::string_view id, M R::*member, ValueType type) {
    return add(id, member, type, Presence::Defaulted);
  }
  template <record_detail::ValueSetMember M>
  RecordBinding& defaulted(std::string_view id, M R::*member) {
    return add(id, member, ValueType::Choice, Presence::Defaulted);
  }

  // An optional option: the field stays empty when it is not given.
  template <class M>
  RecordBinding& optional(std::string_view id, std::optional<M> R::*member, ValueType type) {
    return add(id, member, type, Presence::Optional);
  }
  template <record_detail::ValueSetMember M>
  RecordBinding& optional(std::string_view id, std::optional<M> R::*member) {
    return add(id, member, ValueType::Choice, Presence::Optional);
  }

  // A list: repeatable, each value split into its items at "," (list_items.h).
  RecordBinding& list(std::string_view id, std::vector<std::string> R::*member) {
    return add(id, member, ValueType::Text, Presence::List);
  }
  // A list of clauses, split like a list; its items keep their quotes for the clause reader.
  RecordBinding& clauses(std::string_view id, std::vector<std::string> R::*member) {
    return add(id, member, ValueType::Clause, Presence::List);
  }
  template <record_detail::ValueSetMember M>
  RecordBinding& list(std::string_view id, std::vector<M> R::*member) {
    return add(id, member, ValueType::Choice, Presence::List);
  }

  // A flag: no value; true when given.
  RecordBinding& flag(std::string_view id, bool R::*member) {
    return add(id, member, ValueType::Flag, Presence::Flag);
  }

  // The options of a base record, bound once in their own binding, placed here in its order: a
  // record that inherits a group of options lists them where its binding includes them.
  template <class Base>
  requires std::is_base_of_v<Base, R> RecordBinding& include(const RecordBinding<Base>& part) {
    // A record is its base, so the base's assignments fill it as they are.
    for (const auto& f : part.fields_) fields_.push_back(Field{f.def, f.assign});
    return *this;
  }

  // `id` excludes each of `others` (the engine treats exclusion as mutual).
  RecordBinding& excludes(std::string_view id, std::initializer_list<std::string_view> others) {
    OptionDef& def = find(id);
    for (std::string_view o : others) {
      find(o);  // must exist
      def.conflicts_with.emplace_back(o);
    }
    return *this;
  }

  // The help text of `id`, for an option whose use is not plain from its name.
  RecordBinding& help(std::string_view id, std::string text) {
    find(id).help = std::move(text);
    return *this;
  }

  // Giving `id` requires `other`.
  RecordBinding& needs(std::string_view id, std::string_view other) {
    find(other);
    find(id).requires_ids.emplace_back(other);
    return *this;
  }

  std::vector<OptionDef> options() const {
    std::vector<OptionDef> out;
    for (const Field& f : fields_) out.push_back(f.def);
    return out;
  }

  // Reads the fields in declaration order from the matches of the chosen subcommand.
  R convert(const Matches& matches) const {
    R record{};
    for (const Field& f : fields_) {
      const std::vector<Value>* values = matches.find(f.def.id);
      const bool must_have = f.def.presence == Presence::Required || f.def.presence == Presence::Defaulted ||
                             f.def.presence == Presence::Flag;
      if (must_have && (values == nullptr || values->empty())) {
        throw base::Error("the following required argument was not provided: " + f.def.id);
      }
      f.assign(record, values);
    }
    return record;
  }

 private:
  template <class>
  friend class RecordBinding;  // include() reads the fields of a base record's binding

  struct Field {
    OptionDef def;
    std::function<void(R&, const std::vector<Value>*)> assign;
  };

  OptionDef& find(std::string_view id) {
    for (Field& f : fields_) {
      if (f.def.id == id) return f.def;
    }
    TM_CHECK_MSG(false, "option table names an option that is not declared");
    return fields_.front().def;
  }

  template <class M>
  RecordBinding& add(std::string_view id, M R::*member, ValueType type, Presence presence) {
    using namespace record_detail;
    OptionDef def;
    def.id = std::string(id);
    for (char c : def.id) {
      def.long_name.push_back(c == '_' ? '-' : c);
      def.value_name.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    def.type = type;
    def.presence = presence;
    // A name is one value; clauses come as a list.
    TM_CHECK(type != ValueType::Name || presence != Presence::List);
    TM_CHECK(type != ValueType::Clause || presence == Presence::List);

    using Element = typename ElementOf<M>::type;

    if constexpr (ValueSetMember<Element>) {
      TM_CHECK(type == ValueType::Choice);
      for (std::string_view n : options::value_names<Element>()) def.possible_values.emplace_back(n);
      for (std::string_view a : options::ValueSetTable<Element>::aliases()) def.aliases.emplace_back(a);
    } else if (type == ValueType::TrueFalse) {
      def.possible_values = {"true", "false"};
    }

    if constexpr (IsOptional<M>::value || IsVector<M>::value) {
      TM_CHECK(presence == Presence::Optional || presence == Presence::List);
    } else if (presence == Presence::Defaulted || presence == Presence::Flag) {
      // Registered once per build of the definition, which itself is built once per process.
      const M typed_default = R{}.*member;
      if constexpr (ValueSetMember<M>) {
        def.default_text = std::string(options::name(typed_default));
      } else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, bool> ||
                           std::is_same_v<M, double>) {
        def.default_text = default_value_text(typed_default);
      } else if constexpr (std::is_integral_v<M>) {
        def.default_text = default_value_text(static_cast<uint64_t>(typed_default));
      } else {
        static_assert(sizeof(M) == 0, "a defaulted option needs a plain field");
      }
    }

    auto assign = [member](R& record, const std::vector<Value>* values) {
      if constexpr (IsVector<M>::value) {
        if (values == nullptr) return;
        for (const Value& v : *values) (record.*member).push_back(element_from<Element>(v));
      } else if constexpr (IsOptional<M>::value) {
        if (values == nullptr || values->empty()) return;
        record.*member = element_from<Element>(values->back());
      } else {
        record.*member = element_from<Element>(values->back());
      }
    };
    fields_.push_back(Field{std::move(def), assign});
    return *this;
  }

  std::vector<Field> fields_;
};

}  // namespace tallowmere::cli
