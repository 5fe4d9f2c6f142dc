#include "Reader.h"

#include "StdCtrls.h"
#include "SysUtils.h"

#include <map>

namespace vcl {
namespace {

std::map<String, TComponentFactory>& Classes() {
    static std::map<String, TComponentFactory> classes = {
        {u"TButton", [](TComponent* owner) { return std::make_unique<TButton>(owner); }},
    };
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

void RegisterComponentClass(const String& ClassName, TComponentFactory Factory) {
    Classes()[ClassName] = std::move(Factory);
}

void TReader::ReadRoot(TComponent& Root, const TPublishedInfo& Info, const TLayoutObject& Layout) {
    if (Layout.ClassName != Info.ClassName) {
        throw Exception(u"The layout describes a " + Layout.ClassName + u", not a " +
                        Info.ClassName);
    }
    TReader reader(Root, Info);
    Root.SetName(Layout.Name);
    reader.ReadProperties(Root, Layout);

    for (const TLayoutObject& child : Layout.Children) {
        const auto factory = Classes().find(child.ClassName);
        if (factory == Classes().end()) {
            throw Exception(u"Class " + child.ClassName + u" not found");
        }
        const TPublishedInfo::FieldInfo* field = nullptr;
        for (const auto& f : Info.Fields) {
            if (f.Name == child.Name) {
                field = &f;
            }
        }
        if (!field) {
            throw Exception(u"Field " + Info.ClassName + u"." + child.Name + u" does not exist");
        }
        std::unique_ptr<TComponent> component = factory->second(&Root);
        if (!field->Assign(Root, component.get())) {
            throw Exception(u"Field " + Info.ClassName + u"." + child.Name + u" is not a " +
                            child.ClassName);
        }
        component->SetName(child.Name);
        if (!child.Children.empty()) {
            throw Exception(u"A " + child.ClassName + u" cannot hold components");
        }
        TComponent* added = component.get();
        Root.InsertComponent(std::move(component));
        reader.ReadProperties(*added, child);
    }
}

void TReader::ReadProperties(TComponent& Component, const TLayoutObject& Layout) {
    current_ = Layout.Name;
    for (const TLayoutProperty& p : Layout.Properties) {
        if (!Component.ReadProperty(p, *this)) {
            Fail(p, u"Property " + p.Name + u" does not exist");
        }
    }
}

void TReader::Fail(const TLayoutProperty& Property, const String& Why) const {
    throw Exception(u"Error reading " + current_ + u"." + Property.Name + u": " + Why);
}

void TReader::Invalid(const TLayoutProperty& Property) const {
    Fail(Property, u"Invalid property value");
}

int TReader::Integer(const TLayoutProperty& Property) const {
    if (Property.Value.Type != TLayoutValue::Kind::Integer) {
        Fail(Property, u"Invalid property value");
    }
    return static_cast<int>(Property.Value.Integer);
}

String TReader::Text(const TLayoutProperty& Property) const {
    if (Property.Value.Type != TLayoutValue::Kind::String) {
        Fail(Property, u"Invalid property value");
    }
    return Property.Value.Text;
}

String TReader::Identifier(const TLayoutProperty& Property,
                           std::initializer_list<const Char*> Allowed) const {
    if (Property.Value.Type != TLayoutValue::Kind::Identifier ||
        !OneOf(Property.Value.Text, Allowed)) {
        Fail(Property, u"Invalid property value");
    }
    return Property.Value.Text;
}

std::vector<String> TReader::Set(const TLayoutProperty& Property,
                                 std::initializer_list<const Char*> Allowed) const {
    if (Property.Value.Type != TLayoutValue::Kind::Set) {
        Fail(Property, u"Invalid property value");
    }
    for (const String& item : Property.Value.Items) {
        if (!OneOf(item, Allowed)) {
            Fail(Property, u"Invalid property value");
        }
    }
    return Property.Value.Items;
}

bool TReader::Boolean(const TLayoutProperty& Property) const {
    return Identifier(Property, {u"True", u"False"}) == u"True";
}

TNotifyEvent TReader::Method(const TLayoutProperty& Property) const {
    if (Property.Value.Type != TLayoutValue::Kind::Identifier) {
        Fail(Property, u"Invalid property value");
    }
    for (const auto& m : info_.Methods) {
        if (m.Name == Property.Value.Text) {
            return m.Bind(root_);
        }
    }
    Fail(Property, u"Method " + Property.Value.Text + u" does not exist");
}

} // namespace vcl
