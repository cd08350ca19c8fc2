/*
 * Builds the log-in page: a left column with the user name and password form above a statistics
 * group, and a right column with the drawn logo above the homepage link. Nothing here is bound to
 * the settings model. The public widget pointers are the page's interface, read and filled by
 * other code. ShowHomePage turns a Cp1252 address into a rich-text link.
 */
#include <QFont>
#include <QGridLayout>
#include <QVBoxLayout>

#include "ui/cp1252.h"
#include "ui/logo.h"
#include "ui/page_parts.h"
#include "ui/pages.h"

namespace korvant::ui {

namespace {
// Both statistics columns start at the top of their cell, so captions and values begin on the same
// row.
QLabel* StatsColumn(const char* name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  return label;
}
}  // namespace

LoginPage::LoginPage(QWidget* parent) : QWidget(parent) {
  auto* panel = Group("", this);
  LoginUserEdit = LineEdit("LoginUserEdit", panel);
  LoginPassEdit = LineEdit("LoginPassEdit", panel, true);
  LoginButton = new QPushButton("LOGIN", panel);
  LoginButton->setObjectName("LoginButton");
  // Starts disabled; nothing in this constructor enables it.
  LoginButton->setEnabled(false);
  auto* form = new QGridLayout(panel);
  form->setContentsMargins(8, 8, 8, 8);
  form->setVerticalSpacing(4);
  form->addWidget(Label("Username", panel), 0, 0);
  form->addWidget(LoginUserEdit, 0, 1);
  form->addWidget(Label("Password", panel), 1, 0);
  form->addWidget(LoginPassEdit, 1, 1);
  form->addWidget(LoginButton, 2, 1, Qt::AlignRight);
  LoginFailed = new QLabel(panel);
  LoginFailed->setObjectName("LoginFailed");
  LoginFailed->setStyleSheet("color: #a00000");
  LoginFailed->setWordWrap(true);
  // Spans both form columns under the button and wraps, so a long message widens nothing.
  form->addWidget(LoginFailed, 3, 0, 1, 2);

  auto* stats = Group("", this);
  StatsDate = new QLabel("Statistics since 00/00/0000", stats);
  StatsDate->setObjectName("StatsDate");
  StatsLabel = StatsColumn("StatsLabel", stats);
  Stats = StatsColumn("Stats", stats);
  QFont bold = Stats->font();
  bold.setBold(true);
  Stats->setFont(bold);
  // The values are bold and right-aligned against the captions in StatsLabel.
  Stats->setAlignment(Qt::AlignTop | Qt::AlignRight);
  auto* statsLayout = new QGridLayout(stats);
  statsLayout->setContentsMargins(8, 6, 8, 6);
  statsLayout->addWidget(StatsDate, 0, 0, 1, 2);
  statsLayout->addWidget(StatsLabel, 1, 0);
  statsLayout->addWidget(Stats, 1, 1);

  auto* logo = new QLabel(this);
  logo->setObjectName("Logo");
  logo->setFixedSize(200, 200);
  // Drawn at the label's fixed size, so the pixmap is shown without scaling.
  logo->setPixmap(DrawLogo(200));

  HomepageLink = new QLabel(this);
  HomepageLink->setObjectName("HomepageLink");
  HomepageLink->setTextFormat(Qt::RichText);
  HomepageLink->setAlignment(Qt::AlignCenter);
  HomepageLink->setCursor(Qt::PointingHandCursor);

  auto* left = new QVBoxLayout;
  left->addWidget(panel);
  left->addWidget(stats);
  // The stretch keeps both groups at the top of the column.
  left->addStretch(1);
  auto* right = new QVBoxLayout;
  right->addWidget(logo, 0, Qt::AlignHCenter);
  right->addWidget(HomepageLink);
  right->addStretch(1);
  auto* columns = new QHBoxLayout(this);
  columns->setContentsMargins(6, 6, 6, 6);
  // Only the left column stretches; the right keeps the width the logo needs.
  columns->addLayout(left, 1);
  columns->addLayout(right);
}

void LoginPage::ShowHomePage(const std::string& address) {
  // Escaped once and used for both the href and the visible text, so characters such as &, < or a
  // quote in the address cannot break the markup. The single arg fills both %1 places.
  const QString escaped = FromCp1252(address).toHtmlEscaped();
  const QString text = QString("<a href=\"%1\" style=\"color:blue\">%1</a>").arg(escaped);
  // Setting the same text again is skipped.
  if (HomepageLink->text() != text) HomepageLink->setText(text);
}

}  // namespace korvant::ui
