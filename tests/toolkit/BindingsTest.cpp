// Bindings of form controls to an action's parameters, both ways.
#include "toolkit/Bindings.h"
#include "core/BundleAction.h"
#include "toolkit/TextField.h"

#include <QCheckBox>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

using namespace halverd;

namespace {

struct BindingsTest : testing::Test {
    // Declared before the form, so it is destroyed after the form and the controls that hang on
    // it.
    BundleAction action;
    QWidget form;
    TextField* name = new TextField(&form);
    TextField* other = new TextField(&form);
    QCheckBox* admin = new QCheckBox(&form);
    Bindings* bindings = nullptr;
    // Counts runs of the callback given with userName; the bindings of the other two controls have
    // none, so their changes leave it alone.
    int edits = 0;

    void SetUp() override {
        // shortName has no entry here, and the checks of a missing key and of untouched keys rest
        // on that.
        action.setParameters({{QStringLiteral("userName"), Value(QStringLiteral("Jane"))},
                              {QStringLiteral("isAdministrator"), Value(true)}});
        bindings = new Bindings(action, &form);
        bindings->bindText(name, QStringLiteral("userName"), [this] { ++edits; });
        bindings->bindText(other, QStringLiteral("shortName"));
        bindings->bindSwitch(admin, QStringLiteral("isAdministrator"));
        form.show();
    }
    Value parameter(const char* key) { return action.parameters().value(QString::fromUtf8(key)); }
    // The pair of calls around the write is what tells the bindings; set() alone changes the
    // dictionary and leaves the control as it was.
    void notifiedWrite(const char* key, Value value) {
        action.willChangeValueForKey(QString::fromUtf8(key));
        action.parameters().set(QString::fromUtf8(key), std::move(value));
        action.didChangeValueForKey(QString::fromUtf8(key));
    }
};

TEST_F(BindingsTest, ControlsStartWithTheirParameters) {
    EXPECT_EQ(name->stringValue(), QStringLiteral("Jane"));
    // Equal text would not be enough: the field must give back the very object the action stores.
    EXPECT_TRUE(parameter("userName").isSameObject(Value(name->stringValue())));
    EXPECT_EQ(other->stringValue(), QString()) << "a missing key shows empty";
    EXPECT_TRUE(admin->isChecked());
}

// A document's reader holds ASCII strings as bytes: the field is still handed the stored object
// itself, so that identity tells an unchanged field from an edited one.
TEST_F(BindingsTest, AFieldShowsAStringHeldAsBytesAsTheStoredObject) {
    action.parameters().set(QStringLiteral("shortName"), Value::asciiString("jane"));
    // The set() above announced nothing, so the field needs this call to pick the value up.
    bindings->refreshAll();
    EXPECT_EQ(other->stringValue(), QStringLiteral("jane"));
    EXPECT_EQ(parameter("shortName"), Value(QStringLiteral("jane")));
    EXPECT_TRUE(parameter("shortName").isSameObject(Value(other->stringValue())));

    notifiedWrite("userName", Value::asciiString("Max"));
    EXPECT_EQ(name->stringValue(), QStringLiteral("Max"));
    EXPECT_TRUE(parameter("userName").isSameObject(Value(name->stringValue())));
    EXPECT_EQ(edits, 0);
}

TEST_F(BindingsTest, AnEditWritesItsKeyWithTheFieldsOwnString) {
    name->setFocus();
    // Four characters are typed, the space included, and the callback runs once for each: edits
    // goes from 0 to 4.
    QTest::keyClicks(name, QStringLiteral(" Roe"));
    EXPECT_EQ(parameter("userName"), Value(QStringLiteral("Jane Roe")));
    EXPECT_TRUE(parameter("userName").isSameObject(Value(name->stringValue())));
    EXPECT_EQ(edits, 4);
    EXPECT_FALSE(parameter("shortName")) << "other keys untouched";

    QTest::mouseClick(admin, Qt::LeftButton);
    EXPECT_EQ(parameter("isAdministrator"), Value(false));
    QTest::mouseClick(admin, Qt::LeftButton);
    EXPECT_EQ(parameter("isAdministrator"), Value(true));
}

TEST_F(BindingsTest, ChangeNotificationsRefreshOnlyTheBoundControl) {
    notifiedWrite("shortName", Value(QStringLiteral("jroe")));
    EXPECT_EQ(other->stringValue(), QStringLiteral("jroe"));
    EXPECT_TRUE(parameter("shortName").isSameObject(Value(other->stringValue())));
    EXPECT_EQ(name->stringValue(), QStringLiteral("Jane"));
    EXPECT_EQ(edits, 0) << "a refresh is not an edit";

    // The switch reads a string as a truth value: NO clears the box that true had ticked.
    notifiedWrite("isAdministrator", Value(QStringLiteral("NO")));
    EXPECT_FALSE(admin->isChecked());

    // A write without notifications shows only after refreshAll().
    action.parameters().set(QStringLiteral("userName"), Value(QStringLiteral("Max")));
    EXPECT_EQ(name->stringValue(), QStringLiteral("Jane"));
    bindings->refreshAll();
    EXPECT_EQ(name->stringValue(), QStringLiteral("Max"));
}

TEST_F(BindingsTest, EnteredTextCountsAsAnEdit) {
    // The whole word goes in as one edit, where typing its six letters would count six.
    bindings->enterText(name, QStringLiteral("Chosen"));
    EXPECT_EQ(name->stringValue(), QStringLiteral("Chosen"));
    EXPECT_EQ(parameter("userName"), Value(QStringLiteral("Chosen")));
    EXPECT_EQ(edits, 1);
    TextField unbound;
    // Without a binding the text does not even reach the field, so it stays empty.
    bindings->enterText(&unbound, QStringLiteral("x"));
    EXPECT_EQ(unbound.stringValue(), QString());
}

TEST_F(BindingsTest, TheDelegateHearsTheEndOfEditing) {
    std::vector<TextField*> ended;
    bindings->setDelegate(name, [&](TextField* field) { ended.push_back(field); });
    name->setFocus();
    QTest::keyClicks(name, QStringLiteral("x"));
    // Two keys are clicked but one report is expected, so the typed x must not give one of its
    // own.
    QTest::keyClick(name, Qt::Key_Return);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0], name);
}

TEST_F(BindingsTest, GoneBindingsHearNothing) {
    // The action outlives its bindings here, so the deletion has to end their listening; otherwise
    // the write below would change the field or reach a freed object.
    delete bindings;
    notifiedWrite("userName", Value(QStringLiteral("After")));
    EXPECT_EQ(name->stringValue(), QStringLiteral("Jane"));
}

}  // namespace
