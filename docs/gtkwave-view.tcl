# gtkwave -S docs/gtkwave-view.tcl p0.vcd: every pin of port 0.0 in view.
# (The picture in docs/capture.png zooms in with
#  gtkwave::setZoomRangeTimes 1508600000 1509850000, times in ns.)
gtkwave::addSignalsFromList [list port0_0.tx port0_0.rx port0_0.rts port0_0.cts \
                                  port0_0.dtr port0_0.dsr port0_0.dcd port0_0.ri]
