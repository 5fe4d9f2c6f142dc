/*
 * Builds the components a layout describes under a root that already exists, and ties them to the
 * root by name. ReadRoot checks the class and reads the root's own properties, then takes each
 * child in turn: a registered factory makes it, a published field of the root receives it, the
 * root takes ownership, and its properties follow. Components interpret their properties
 * themselves in ReadProperty, calling back into the reader for checked values and handlers.
 * Failures are thrown midway, so the root may then be partly filled.
 */
#include "Reader.h"

#include "SysUtils.h"

#include <map>

namespace vcl {
namespace {

// The map is created on the first call, so units that register during static initialisation find
// it ready whatever order they start in.
std::map<String, TComponentFactory>& Classes() {
    // Filled by the classes' own units as the program starts.
    static std::map<String, TComponentFactory> classes;
    return classes;
}

bool OneOf(const String& value, std::initializer_list<const Char*> allowed) {
    for (const Char* a : allowed) {
        if (value == a) {
            return true;
        }
    }
    return false;
}

} // namespace

// Registering a name again replaces the earlier factory.
void RegisterComponentClass(const String& ClassName, TComponentFactory Factory) {
    Classes()[ClassName] = std::move(Factory);
}

void TReader::ReadRoot(TComponent& Root, const TPublishedInfo& Info, const TLayoutObject& Layout) {
    if (Layout.ClassName != Info.ClassName) {
        throw Exception(Format(SLayoutOfOtherClass, {Layout.ClassName, Info.ClassName}));
    }
    TReader reader(Root, Info);
    Root.SetName(Layout.Name);
    reader.ReadProperties(Root, Layout);

    for (const TLayoutObject& child : Layout.Children) {
        const auto factory = Classes().find(child.ClassName);
        if (factory == Classes().end()) {
            throw Exception(Format(SClassNotFound, {child.ClassName}));
        }
        // The search runs to the end of the list, so of two fields with the same name the later
        // one is taken.
        const TPublishedInfo::FieldInfo* field = nullptr;
        for (const auto& f : Info.Fields) {
            if (f.Name == child.Name) {
                field = &f;
            }
        }
        if (!field) {
            throw Exception(Format(SFieldDoesNotExist, {Info.ClassName, child.Name}));
        }
        std::unique_ptr<TComponent> component = factory->second(&Root);
        if (!field->Assign(Root, component.get())) {
            throw Exception(
                Format(SFieldOfOtherClass, {Info.ClassName, child.Name, child.ClassName}));
        }
        component->SetName(child.Name);
        if (!child.Children.empty()) {
            throw Exception(Format(SCannotHoldComponents, {child.ClassName}));
        }
        // The move below empties component, so the plain pointer is taken first. Properties are
        // read only once the root owns the child.
        TComponent* added = component.get();
        Root.InsertComponent(std::move(component));
        reader.ReadProperties(*added, child);
    }
}

void TReader::ReadProperties(TComponent& Component, const TLayoutObject& Layout) {
    // Kept for Fail, which puts it before the property's name, as in "Error reading
    // Button1.OnClick: Method Go does not exist".
    current_ = Layout.Name;
    for (const TLayoutProperty& p : Layout.Properties) {
        if (!Component.ReadProperty(p, *this)) {
            Fail(p, Format(SPropertyDoesNotExist, {p.Name}));
        }
    }
}

void TReader::Fail(const TLayoutProperty& Property, const String& Why) const {
    throw Exception(Format(SErrorReading, {current_, Property.Name, Why}));
}

void TReader::Invalid(const TLayoutProperty& Property) const {
    Fail(Property, SInvalidPropertyValue);
}

int TReader::Integer(const TLayoutProperty& Property) const {
    if (Property.Value.Type != TLayoutValue::Kind::Integer) {
        Fail(Property, SInvalidPropertyValue);
    }
    return static_cast<int>(Property.Value.Integer);
}

String TReader::Text(const TLayoutProperty& Property) const {
    if (Property.Value.Type != TLayoutValue::Kind::String) {
        Fail(Property, SInvalidPropertyValue);
    }
    return Property.Value.Text;
}

String TReader::Identifier(const TLayoutProperty& Property,
                           std::initializer_list<const Char*> Allowed) const {
    if (Property.Value.Type != TLayoutValue::Kind::Identifier ||
        !OneOf(Property.Value.Text, Allowed)) {
        Fail(Property, SInvalidPropertyValue);
    }
    return Property.Value.Text;
}

// An empty set passes, and the items come back in layout order with duplicates kept.
std::vector<String> TReader::Set(const TLayoutProperty& Property,
                                 std::initializer_list<const Char*> Allowed) const {
    if (Property.Value.Type != TLayoutValue::Kind::Set) {
        Fail(Property, SInvalidPropertyValue);
    }
    for (const String& item : Property.Value.Items) {
        if (!OneOf(item, Allowed)) {
            Fail(Property, SInvalidPropertyValue);
        }
    }
    return Property.Value.Items;
}

// Handlers are looked up on the root, even when the property belongs to a child. A handler bound
// through TPublished keeps a pointer to the root, so it must not be called after the root is gone.
TNotifyEvent TReader::Method(const TLayoutProperty& Property) const {
    if (Property.Value.Type != TLayoutValue::Kind::Identifier) {
        Fail(Property, SInvalidPropertyValue);
    }
    for (const auto& m : info_.Methods) {
        if (m.Name == Property.Value.Text) {
            return m.Bind(root_);
        }
    }
    Fail(Property, Format(SMethodDoesNotExist, {Property.Value.Text}));
}

} // namespace vcl
