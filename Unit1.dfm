object Form1: TForm1
  Left = 0
  Top = 0
  BorderStyle = bsDialog
  Caption = 'Save the clipboard to a file'
  ClientHeight = 226
  ClientWidth = 444
  Color = clBtnFace
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clWindowText
  Font.Height = -11
  Font.Name = 'MS Sans Serif'
  Font.Style = []
  Position = poDefaultPosOnly
  PixelsPerInch = 96
  object Button1: TButton
    Left = 23
    Top = 16
    Width = 396
    Height = 25
    Caption = 'Paste RTF to File (Clipboard.rtf)'
    TabOrder = 0
    OnClick = Button1Click
  end
  object Button2: TButton
    Left = 23
    Top = 47
    Width = 396
    Height = 25
    Caption = 'Paste HTML to File (Clipboard.html)'
    TabOrder = 1
    OnClick = Button2Click
  end
  object Button3: TButton
    Left = 23
    Top = 78
    Width = 396
    Height = 25
    Caption = 'Paste QZF to File (Clipboard.qzf)'
    TabOrder = 2
    OnClick = Button3Click
  end
end
