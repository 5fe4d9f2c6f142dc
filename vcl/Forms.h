// Forms, and the application object: start-up, message boxes and the display of failures.
#pragma once

#include "Classes.h"
#include "Controls.h"
#include "MessageFlags.h"
#include "Platform.h"
#include "Reader.h"
#include "StdCtrls.h"
#include "System.h"

#include <exception>
#include <memory>
#include <vector>

namespace vcl {

// A form: a window whose components come from its layout description.
class TForm : public TControl, private platform::NativeFormEvents {
public:
    explicit TForm(TComponent* Owner);
    ~TForm() override;

    int ClientWidth = 0;
    int ClientHeight = 0;
    bool DefaultPosition = false; // Position: the system's default position
    int PixelsPerInch = 96;       // the design density of every extent
    TFont Font;

    // Creates the components from the layout description named after Info's class in upper
    // case ("TFORM1") and binds them to the published fields and handlers.
    void ReadLayout(const TPublishedInfo& Info);
    // Creates the window, if not yet done, and shows it.
    void Show();
    // The window; null before it is created.
    THandle Handle() const;

    // The buttons in tab order.
    std::vector<TButton*> TabOrderButtons() const;
    // The window as the framework asks the platform for it at Density.
    platform::NativeFormDesign NativeDesign(int Density) const;

    bool ReadProperty(const TLayoutProperty& Property, TReader& Reader) override;

private:
    void ButtonClicked(std::size_t Index) noexcept override;
    void Closed() noexcept override;

    std::unique_ptr<platform::NativeForm> native_;
    std::vector<TButton*> buttons_; // those the window shows, in tab order
};

class TApplication : public TComponent {
public:
    // Installs the failure display as the platform's failure handler.
    TApplication();

    // Connects to the window system and creates the application window. Without a window
    // system it says so on standard error and ends the process with exit code 1.
    void Initialize();

    // Creates a form of class T from its layout description, storing it in Reference; the
    // first form created becomes the main window.
    template <class T> void CreateForm(T*& Reference) {
        auto form = std::make_unique<T>(this);
        Reference = form.get();
        form->ReadLayout(T::Published);
        AddForm(std::move(form));
    }

    TForm* MainForm() const { return mainForm_; }

    // Shows the main window and processes events until it has been closed.
    void Run();

    // Derived from the executable's name.
    String Title() const;

    // The application window; null where the platform has none.
    THandle Handle() const { return handle_; }

    // Modal system message box owned by the active window (else by the application window); a
    // null Caption gives the system's default caption.
    int MessageBox(const String& Text, const Char* Caption, int Flags);

    // The failure display: the failure's text (with the "." rule) under the title, error icon.
    void ShowException(const std::exception& E);
    // Shows the failure being handled; call only inside a catch block.
    void HandleException() noexcept;

    // Whether a click's work or a message box is running. Input that reaches a form meanwhile
    // is dropped: on Windows the box's disabled windows would not have taken it.
    bool Busy() const { return busy_ > 0; }

private:
    friend class TForm;
    class BusyScope;

    void AddForm(std::unique_ptr<TForm> Form);

    THandle handle_ = nullptr;
    TForm* mainForm_ = nullptr;
    int busy_ = 0;
};

extern TApplication* Application;

// The title for an executable: its name without folder, cut before the first ".", every
// character after the first in lower case.
String TitleFromExeName(const String& ExeName);

} // namespace vcl
