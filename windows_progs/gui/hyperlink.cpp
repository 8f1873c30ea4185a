/*
 * The link control's state lives in its foreground colour, which OnPaint is the only code to draw
 * with. Create sets the three colours and an underlined font and binds the handlers. Entering the
 * control switches to the hover colour, and leaving restores the visited or link colour according
 * to visited_. A click marks the link visited and passes the URL, or the label when no URL is set,
 * to ExecuteLink. ExecuteLink picks a MIME type by the text's prefix and hands the launch to
 * OpenWithAssociatedProgram.
 */
#include "gui/hyperlink.h"

#include <wx/dcclient.h>
#include <wx/settings.h>

#include "gui/link_opener.h"
#include "gui/wx_support.h"

namespace zarn {

wxIMPLEMENT_DYNAMIC_CLASS(wxHyperLink, wxControl);

wxHyperLink::wxHyperLink(wxWindow* parent, wxWindowID id, const wxString& label,
                         const wxPoint& pos, const wxSize& size, long style,
                         const wxString& name) {
  Create(parent, id, label, pos, size, style, name);
}

bool wxHyperLink::Create(wxWindow* parent, wxWindowID id, const wxString& label,
                         const wxPoint& pos, const wxSize& size, long style,
                         const wxString& name) {
  // When the base creation fails, nothing below runs, so no handler is ever bound to a window that
  // does not exist.
  if (!wxControl::Create(parent, id, pos, size, style | wxBORDER_NONE, wxDefaultValidator, name))
    return false;
  // Resetting url_ and visited_ here makes a repeated Create start as a fresh, unvisited link.
  url_.clear();
  visited_ = false;
  hover_colour_ = wxColour("RED");
  link_colour_ = wxColour("BLUE");
  visited_colour_ = wxColour("PURPLE");
  SetForegroundColour(link_colour_);
  wxFont font = GetFont();
  font.SetUnderlined(true);
  SetFont(font);
  // This calls the base SetLabel rather than the override, so creation does not resize the control
  // before SetInitialSize applies the requested size.
  wxControl::SetLabel(label);
  SetInitialSize(size);
  Bind(wxEVT_LEFT_DOWN, &wxHyperLink::OnClick, this);
  // Double clicks are bound too, because a second quick press arrives as wxEVT_LEFT_DCLICK instead
  // of another wxEVT_LEFT_DOWN.
  Bind(wxEVT_LEFT_DCLICK, &wxHyperLink::OnClick, this);
  Bind(wxEVT_PAINT, &wxHyperLink::OnPaint, this);
  Bind(wxEVT_ENTER_WINDOW, &wxHyperLink::OnEnter, this);
  Bind(wxEVT_LEAVE_WINDOW, &wxHyperLink::OnLeave, this);
  return true;
}

void wxHyperLink::SetLabel(const wxString& label) {
  wxControl::SetLabel(label);
  if (!HasFlag(kHyperLinkNoAutoResize)) {
    // The best size cached by DoGetBestSize must be dropped first, or GetBestSize would return the
    // old label's size.
    InvalidateBestSize();
    SetSize(GetBestSize());
  }
  Refresh();
}

// The size is the extent of all the label's lines plus the border on each side. For example, an
// 80x15 text with a sunken border gives 84x19.
wxSize wxHyperLink::DoGetBestSize() const {
  wxClientDC dc(const_cast<wxHyperLink*>(this));
  dc.SetFont(GetFont().IsOk() ? GetFont() : wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
  wxCoord w = 0, h = 0;
  dc.GetMultiLineTextExtent(GetLabel(), &w, &h);
  int border = 0;
  switch (GetBorder()) {
    case wxBORDER_STATIC:
    case wxBORDER_SIMPLE: border = 1; break;
    case wxBORDER_SUNKEN: border = 2; break;
    case wxBORDER_RAISED:
    case wxBORDER_DOUBLE: border = 3; break;
    default: break;
  }
  const wxSize best(w + 2 * border, h + 2 * border);
  CacheBestSize(best);
  return best;
}

void wxHyperLink::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  // The paint DC is built before this return because a wx paint handler must create one even when
  // it draws nothing.
  if (!IsShown()) return;
  dc.SetFont(GetFont());
  dc.SetTextForeground(GetForegroundColour());
  dc.DrawText(GetLabel(), 0, 0);
}

void wxHyperLink::OnEnter(wxMouseEvent&) {
  SetCursor(wxCursor(wxCURSOR_HAND));
  SetForegroundColour(hover_colour_);
  Refresh(true);
}

void wxHyperLink::OnLeave(wxMouseEvent&) {
  // wxNullCursor gives the window back its default cursor.
  SetCursor(wxNullCursor);
  SetForegroundColour(visited_ ? visited_colour_ : link_colour_);
  Refresh(true);
}

void wxHyperLink::OnClick(wxMouseEvent&) {
  visited_ = true;
  SetForegroundColour(visited_colour_);
  Refresh(true);
  // The result is dropped, so a text with an unknown prefix only marks the link visited.
  ExecuteLink(url_.empty() ? GetLabel() : url_);
}

bool wxHyperLink::ExecuteLink(const wxString& text) {
  std::string mime;
  if (text.StartsWith("http://") || text.StartsWith("https://") || text.StartsWith("ftp://"))
    mime = "text/html";
  else if (text.StartsWith("mailto:"))
    mime = "message/rfc822";
  else
    return false;
  return OpenWithAssociatedProgram(mime, Utf8(text));
}

}  // namespace zarn
