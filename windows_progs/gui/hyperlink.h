// wxHyperLink: the clickable text link of the programs' windows. An underlined label, blue until
// used, purple after a click, red under the mouse; a click opens its URL (or, without one, its
// label) with the program associated with the link's kind: "http://", "https://" and "ftp://"
// as "text/html", "mailto:" as "message/rfc822", anything else not at all (link_opener.h).
#pragma once

#include <string>

#include <wx/control.h>

namespace zarn {

// The style bit that keeps SetLabel from resizing the link (the static text's bit).
inline constexpr long kHyperLinkNoAutoResize = 0x0001;

class wxHyperLink : public wxControl {
 public:
  wxHyperLink() = default;
  wxHyperLink(wxWindow* parent, wxWindowID id, const wxString& label,
              const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
              long style = 0, const wxString& name = "wxHyperLink");
  bool Create(wxWindow* parent, wxWindowID id, const wxString& label,
              const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
              long style = 0, const wxString& name = "wxHyperLink");

  void SetURL(const wxString& url) { url_ = url; }
  const wxString& GetURL() const { return url_; }
  void SetLabel(const wxString& label) override;
  bool IsVisited() const { return visited_; }

  // Opens a link text by its kind; false when it has none of the four prefixes or nothing
  // could open it.
  static bool ExecuteLink(const wxString& text);

 protected:
  wxSize DoGetBestSize() const override;

 private:
  void OnClick(wxMouseEvent& event);
  void OnPaint(wxPaintEvent& event);
  void OnEnter(wxMouseEvent& event);
  void OnLeave(wxMouseEvent& event);

  wxString url_;
  bool visited_ = false;
  wxColour hover_colour_, link_colour_, visited_colour_;

  wxDECLARE_DYNAMIC_CLASS(wxHyperLink);
};

}  // namespace zarn
