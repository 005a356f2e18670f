/*
 * Builds the modal dialog for editing the custom resize size: two digit-only number boxes start
 * from the caller's settings. On OK the boxes' values and the derived preset text are written back
 * to those settings and the dialog accepts. Cancel closes the dialog through the shared button box
 * and leaves the settings untouched.
 */
#include "unit_CustomSize.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "numberbox.h"

namespace morvane {

namespace {

// Both sides are limited to 16 through 6000 pixels.
constexpr int kMinSide = 16;
constexpr int kMaxSide = 6000;

}  // namespace

Tfrm_Size::Tfrm_Size(JobSettings& settings, QWidget* parent)
    : QDialog(parent), m_settings(settings) {
    setObjectName(QStringLiteral("frm_Size"));
    setWindowTitle(QStringLiteral("Edit custom size"));
    setModal(true);

    num_Width = NewNumberBox(QStringLiteral("txt_Width"), QStringLiteral("num_Width"), kMinSide,
                             kMaxSide, this);
    num_Height = NewNumberBox(QStringLiteral("txt_Height"), QStringLiteral("num_Height"), kMinSide,
                              kMaxSide, this);
    AcceptDigitsOnly(num_Width);
    AcceptDigitsOnly(num_Height);
    // A stored value outside 16 to 6000 is clamped by the spin box, so OK writes the clamped value
    // back.
    num_Width->setValue(settings.CustomWidth);
    num_Height->setValue(settings.CustomHeight);

    auto* widthLabel = new QLabel(QStringLiteral("Width:"), this);
    widthLabel->setBuddy(num_Width);
    auto* heightLabel = new QLabel(QStringLiteral("Height:"), this);
    heightLabel->setBuddy(num_Height);
    auto* sizes = new QHBoxLayout;
    sizes->addWidget(widthLabel);
    sizes->addWidget(num_Width);
    sizes->addWidget(new QLabel(QStringLiteral("x"), this));
    sizes->addWidget(heightLabel);
    sizes->addWidget(num_Height);

    QDialogButtonBox* buttons = NewOkCancelButtons(this, btn_OK, btn_Cancel);
    // Only OK is connected here; the shared button box leaves it to the caller, while Cancel
    // rejects on its own.
    connect(btn_OK, &QPushButton::clicked, this, &Tfrm_Size::btn_OKClick);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(sizes);
    layout->addWidget(buttons);
    // The dialog takes its layout's size and cannot be resized.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void Tfrm_Size::btn_OKClick() {
    // A number typed but not yet confirmed counts; one out of range falls back to the
    // last value the box held.
    num_Width->interpretText();
    num_Height->interpretText();
    m_settings.CustomWidth = num_Width->value();
    m_settings.CustomHeight = num_Height->value();
    // For example, boxes holding 800 and 600 give the "800x600 (Custom size)" form.
    m_settings.CustomPresetText =
        CustomPresetTextFor(m_settings.CustomWidth, m_settings.CustomHeight);
    // Selects the custom preset so the caller's ApplyPreset uses the new size.
    m_settings.ResizeItem = kCustomPresetPosition;
    // Accepted only after the record is written, so a caller that checks the result sees the new
    // values.
    accept();
}

}  // namespace morvane
