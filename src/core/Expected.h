#pragma once
// The result of work that can fail: a value, or a fault with one line of text that says what went
// wrong ("PATH: reason"). A fault converts to the result of any type, so that a step hands the
// fault of the step it called on:
//
//     WorkflowDocument document = HALVERD_TRY(WorkflowDocument::load(path));
//     HALVERD_TRY(session.save());  // the same for a result without a value

#include <QString>

#include <utility>
#include <variant>

namespace halverd {

struct Fault {
    QString text;
    bool operator==(const Fault&) const = default;
};

template <typename T>
class [[nodiscard]] Expected {
public:
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Expected(Fault fault) : state_(std::in_place_index<1>, std::move(fault)) {}

    bool hasValue() const { return state_.index() == 0; }
    explicit operator bool() const { return hasValue(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // The fault; only when there is no value.
    const Fault& fault() const { return std::get<1>(state_); }
    const QString& faultText() const { return fault().text; }

    // Equal when both hold equal values, or both the same fault.
    friend bool operator==(const Expected&, const Expected&) = default;

private:
    std::variant<T, Fault> state_;
};

template <>
class [[nodiscard]] Expected<void> {
public:
    Expected() = default;
    Expected(Fault fault) : fault_(std::move(fault)), failed_(true) {}

    bool hasValue() const { return !failed_; }
    explicit operator bool() const { return hasValue(); }
    const Fault& fault() const { return fault_; }
    const QString& faultText() const { return fault_.text; }
    // Nothing: a result without a value answers HALVERD_TRY as a statement.
    void value() const {}

private:
    Fault fault_;
    bool failed_ = false;
};

}  // namespace halverd

// The value of `expression` (an Expected), or else returns its fault from the function it stands
// in, which answers an Expected of any type:
//
//     Value root = HALVERD_TRY(propertyListFromData(bytes));
//     HALVERD_TRY(lock());  // a result without a value: a statement
//
// The value is moved out of a temporary result and copied out of a named one. A statement
// expression (of g++ and clang alike), so that the macro both yields a value and can return.
#define HALVERD_TRY(expression)                                                   \
    ({                                                                            \
        auto&& halverd_try_result_ = (expression);                                \
        if (!halverd_try_result_) return halverd_try_result_.fault();             \
        std::forward<decltype(halverd_try_result_)>(halverd_try_result_).value(); \
    })
