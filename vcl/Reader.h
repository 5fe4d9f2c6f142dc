// Layout streaming: creates a form's components from its layout description and binds them and
// their event handlers to the form's published fields and methods by name.
#pragma once

#include "Classes.h"
#include "Layout.h"

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace vcl {

// What a form class publishes to the layout: its fields and handlers, by name.
class TPublishedInfo {
public:
    struct FieldInfo {
        String Name;
        // Stores Component in the field; false when it is not of the field's class.
        std::function<bool(TObject& Root, TComponent* Component)> Assign;
    };
    struct MethodInfo {
        String Name;
        std::function<TNotifyEvent(TObject& Root)> Bind;
    };

    String ClassName;
    std::vector<FieldInfo> Fields;
    std::vector<MethodInfo> Methods;
};

template <class T> class TPublished : public TPublishedInfo {
public:
    explicit TPublished(const Char* Class) { ClassName = Class; }

    template <class C> TPublished&& Field(const Char* Name, C* T::*Member) && {
        Fields.push_back({Name, [Member](TObject& root, TComponent* component) {
                              C* typed = dynamic_cast<C*>(component);
                              if (!typed) {
                                  return false;
                              }
                              static_cast<T&>(root).*Member = typed;
                              return true;
                          }});
        return std::move(*this);
    }

    TPublished&& Method(const Char* Name, void (T::*Handler)(TObject*)) && {
        Methods.push_back({Name, [Handler](TObject& root) -> TNotifyEvent {
                               T* self = &static_cast<T&>(root);
                               return
                                   [self, Handler](TObject* sender) { (self->*Handler)(sender); };
                           }});
        return std::move(*this);
    }
};

using TComponentFactory = std::function<std::unique_ptr<TComponent>(TComponent* Owner)>;

// Makes a component class known to the layout by its name; each class's unit registers its own
// (StdCtrls: TButton) as the program starts.
void RegisterComponentClass(const String& ClassName, TComponentFactory Factory);

class TReader {
public:
    // Reads Layout into Root, whose class publishes Info. Raises Exception with a clear text
    // for an unknown class, field, property or handler, or a value of the wrong kind.
    static void ReadRoot(TComponent& Root, const TPublishedInfo& Info, const TLayoutObject& Layout);

    // Values of the property being read; each raises Exception when the value is of another
    // kind or not one of Allowed.
    int Integer(const TLayoutProperty& Property) const;
    String Text(const TLayoutProperty& Property) const;
    String Identifier(const TLayoutProperty& Property,
                      std::initializer_list<const Char*> Allowed) const;
    std::vector<String> Set(const TLayoutProperty& Property,
                            std::initializer_list<const Char*> Allowed) const;
    // Rejects the property's value.
    [[noreturn]] void Invalid(const TLayoutProperty& Property) const;
    // The root's published handler that the property names.
    TNotifyEvent Method(const TLayoutProperty& Property) const;

private:
    TReader(TComponent& Root, const TPublishedInfo& Info) : root_(Root), info_(Info) {}
    void ReadProperties(TComponent& Component, const TLayoutObject& Layout);
    [[noreturn]] void Fail(const TLayoutProperty& Property, const String& Why) const;

    TComponent& root_;
    const TPublishedInfo& info_;
    String current_;
};

} // namespace vcl
